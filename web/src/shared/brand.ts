export type AccountType = 'business' | 'home';

export function normalize_account_type(accountType: unknown): AccountType {
  return accountType === 'business' ? 'business' : 'home';
}

/** Selects the colour scheme: blue for business accounts, orange for everyone else. */
export function apply_brand(accountType: unknown): void {
  document.documentElement.setAttribute('data-brand', normalize_account_type(accountType));
}

export function is_service_visible(service: { body?: unknown }, accountType: unknown): boolean {
  if (normalize_account_type(accountType) === 'business') return true;
  return service.body !== 'server' && service.body !== 'cashier';
}
