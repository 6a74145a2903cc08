import { act, cleanup, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import Home from './Home';
import { startFakeCore, type FakeCore } from '../../testing/fakeCore';

let core: FakeCore;

beforeEach(() => {
  core = startFakeCore();
});

afterEach(() => {
  cleanup();
  core.stop();
});

function versionRequest() {
  const req = core.requests.find((r) => r.cmd === 'plugin:app|version');
  if (!req) throw new Error('Home did not ask the core for its version');
  return req;
}

describe('Home', () => {
  it('shows Loading... until the core answers, then the version', async () => {
    render(<Home />);
    expect(screen.getByRole('heading', { name: 'Kelpwise' })).toBeTruthy();
    expect(screen.getByText('Loading...')).toBeTruthy();
    expect(screen.queryByTestId('core-version')).toBeNull();

    await act(async () => core.resolve(versionRequest().id, '1.1.0'));

    expect(screen.getByTestId('core-version').textContent).toBe('1.1.0');
    expect(screen.queryByText('Loading...')).toBeNull();
    expect(screen.queryByTestId('core-error')).toBeNull();
  });

  it('shows the core error as plain text', async () => {
    const { container } = render(<Home />);
    const error = '<img src=x onerror="alert(1)"> core unavailable';

    await act(async () => core.reject(versionRequest().id, error));

    expect(screen.getByTestId('core-error').textContent).toBe(error);
    expect(container.querySelector('img')).toBeNull();
    expect(screen.queryByTestId('core-version')).toBeNull();
    expect(screen.queryByText('Loading...')).toBeNull();
  });
});
