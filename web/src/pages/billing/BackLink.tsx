import { useNavigate } from 'react-router';

/** A back link whose text carries its own arrow. */
export default function BackLink({ to, text }: { to: string; text: string }) {
  const navigate = useNavigate();
  return (
    <a
      className="page-back"
      href="#"
      onClick={(event) => {
        event.preventDefault();
        void navigate(to);
      }}
    >
      {text}
    </a>
  );
}
