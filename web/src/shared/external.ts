// The one door for links that leave the program: only https addresses are opened, in the system browser.

/** Opens `url` in the system browser and answers true; anything but an https address is refused (false). */
export function open_external(url: string): boolean {
  let address: URL;
  try {
    address = new URL(url);
  } catch {
    return false;
  }
  if (address.protocol !== 'https:') return false;
  window.open(address.href, '_blank', 'noopener,noreferrer');
  return true;
}
