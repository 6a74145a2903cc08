const KEY = 'quillfen_tovimo_mode';

export function read_tovimo_mode(): boolean {
  try {
    return window.localStorage.getItem(KEY) === '1';
  } catch {
    return false;
  }
}

export function write_tovimo_mode(on: boolean): void {
  try {
    window.localStorage.setItem(KEY, on ? '1' : '0');
  } catch {
    // An unusable storage reads as off.
  }
}
