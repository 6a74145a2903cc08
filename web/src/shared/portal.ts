// The service's web address (portal, pairing link, legal texts): a build setting, QUILLFEN_PORTAL_ORIGIN.
declare const __PORTAL_ORIGIN__: string;

export const PORTAL_ORIGIN: string = __PORTAL_ORIGIN__;
