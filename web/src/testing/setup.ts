import { configure } from '@testing-library/react';

// `findBy…` and `waitFor` wait 1 s by default; a lazily loaded page on a loaded machine can take longer.
configure({ asyncUtilTimeout: 5000 });

// Times are shown in the user's zone; the tests fix one so their expected texts are the same on every machine.
process.env.TZ = 'Asia/Shanghai';

// jsdom lays nothing out and has no scrolling of elements into view; a page that asks for it gets a no-op,
// which a test can spy on. (Tests of plain files run without a document.)
if (typeof Element !== 'undefined') Element.prototype.scrollIntoView ??= () => {};
