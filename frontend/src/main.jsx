import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { WelcomeScreen } from './WelcomeScreen.jsx';
import './styles.css';

createRoot(document.getElementById('root')).render(
  <StrictMode>
    <WelcomeScreen />
  </StrictMode>,
);
