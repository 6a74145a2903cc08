import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import LinkageAuthSection from './LinkageAuthSection';
import { scriptedCore, sent, type FakeCore } from '../../testing/fakeCore';

let core: FakeCore | undefined;

afterEach(() => {
  cleanup();
  core?.stop();
});

const toggle = (label: string) => screen.getByRole('switch', { name: label }) as HTMLButtonElement;
const on = (label: string) => toggle(label).getAttribute('aria-checked') === 'true';

describe('LinkageAuthSection', () => {
  it('shows nothing until the settings arrive, and nothing when they fail', async () => {
    core = scriptedCore({ get_linkage_settings: { error: '未登录' } });
    const { container } = render(<LinkageAuthSection />);
    await waitFor(() => expect(sent(core!, 'get_linkage_settings')).toHaveLength(1));
    expect(sent(core!, 'get_linkage_settings')[0].args).toEqual({ deviceId: null });
    expect(container.textContent).toBe('');
  });

  it('turns a missing switch on by sending only that switch, and takes the answer', async () => {
    core = scriptedCore({
      get_linkage_settings: { value: { location: true, transfer: false } },
      put_linkage_settings: { value: { location: true, ring: true, transfer: false } },
    });
    render(<LinkageAuthSection deviceId="d-2" />);
    await waitFor(() => expect(screen.getByText('🔗 联动授权')).toBeTruthy());
    expect(on('位置追踪')).toBe(true);
    expect(on('远程呼叫')).toBe(false);
    await act(async () => fireEvent.click(toggle('远程呼叫')));
    expect(sent(core!, 'put_linkage_settings')[0].args).toEqual({ deviceId: 'd-2', location: null, ring: true, transfer: null });
    await waitFor(() => expect(on('远程呼叫')).toBe(true));
  });

  it('sends one change at a time and keeps the switch when the change fails', async () => {
    core = scriptedCore({ get_linkage_settings: { value: { ring: true } }, put_linkage_settings: 'pending' });
    render(<LinkageAuthSection />);
    await waitFor(() => expect(screen.getByText('🔗 联动授权')).toBeTruthy());
    fireEvent.click(toggle('远程呼叫'));
    fireEvent.click(toggle('互传接收'));
    expect(sent(core!, 'put_linkage_settings')).toHaveLength(1);
    expect(toggle('互传接收').disabled).toBe(true);
    await act(async () => core!.reject(sent(core!, 'put_linkage_settings')[0].id, 'boom'));
    expect(on('远程呼叫')).toBe(true);
    expect(toggle('互传接收').disabled).toBe(false);
  });
});
