import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { WelcomeScreen } from './WelcomeScreen.jsx';
import { LocalWorkspacePanel } from './LocalWorkspacePanel.jsx';
import { SettingsView } from './SettingsView.jsx';
import './styles.css';

createRoot(document.getElementById('root')).render(
  <StrictMode>
    <WelcomeScreen LocalWorkspacePanel={LocalWorkspacePanel} SettingsView={SettingsView} />
  </StrictMode>,
);
