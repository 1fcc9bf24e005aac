import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { WelcomeScreen } from './WelcomeScreen.jsx';
import { LocalWorkspacePanel } from './LocalWorkspacePanel.jsx';
import './styles.css';

createRoot(document.getElementById('root')).render(
  <StrictMode>
    <WelcomeScreen LocalWorkspacePanel={LocalWorkspacePanel} />
  </StrictMode>,
);
