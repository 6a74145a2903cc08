// The assistant's picture, drawn with the program's icons (tools/make_icons.py). Kept a file of its own, loaded
// when first shown.
import picture from '../../../icons/tovimo.png?no-inline';

export default picture;
