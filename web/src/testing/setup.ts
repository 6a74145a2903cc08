import { configure } from '@testing-library/react';

// `findBy…` and `waitFor` wait 1 s by default; a lazily loaded page on a loaded machine can take longer.
configure({ asyncUtilTimeout: 5000 });
