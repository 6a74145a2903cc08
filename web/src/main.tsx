import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import StartupGate from './frame/StartupGate';
import './index.css';

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <StartupGate />
  </StrictMode>,
);
