// The way from a home page to the settings, where every other page is found.
import { useNavigate } from 'react-router';

export default function SettingsEntry() {
  const navigate = useNavigate();
  return (
    <button type="button" onClick={() => void navigate('/settings')}>
      ⚙️ 设置
    </button>
  );
}
