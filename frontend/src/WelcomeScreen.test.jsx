import { describe, expect, it } from 'vitest';
import { render, screen } from '@testing-library/react';
import { WelcomeScreen } from './WelcomeScreen.jsx';

describe('WelcomeScreen', () => {
  it('renders the product heading', () => {
    render(<WelcomeScreen />);
    expect(screen.getByRole('heading').textContent).toBe('Quillmar School');
  });
});
