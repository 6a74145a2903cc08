// Bringing a feedback picture under the upload bound by re-encoding it as JPEG.

export const IMAGE_LIMIT = 2_621_440;

/** The bytes a data URL carries: floor(length of its base64 part × 3 ÷ 4). */
export function dataUrlBytes(dataUrl: string): number {
  const comma = dataUrl.indexOf(',');
  return Math.floor(((comma < 0 ? dataUrl.length : dataUrl.length - comma - 1) * 3) / 4);
}

/** One JPEG encoding of the picture at a scale and quality. */
export type Encode = (scale: number, quality: number) => Promise<string>;

/**
 * Lowers the quality first (0.85 down to 0.55), then shrinks the picture by 0.85 at quality 0.75 and
 * lowers the quality again, until the result fits the limit or the scale is down to one half.
 */
export async function reencodeUnder(encode: Encode, limit = IMAGE_LIMIT): Promise<string> {
  let quality = 0.85;
  let scale = 1;
  let result = await encode(scale, quality);
  while (dataUrlBytes(result) > limit) {
    if (quality > 0.5 + 1e-9) {
      quality = Math.round((quality - 0.1) * 100) / 100;
    } else if (scale > 0.5) {
      scale *= 0.85;
      quality = 0.75;
    } else {
      break;
    }
    result = await encode(scale, quality);
  }
  return result;
}

function loadImage(dataUrl: string): Promise<HTMLImageElement> {
  return new Promise((resolve, reject) => {
    const image = new Image();
    image.onload = () => resolve(image);
    image.onerror = () => reject(new Error('image cannot be loaded'));
    image.src = dataUrl;
  });
}

/** The picture re-encoded under the limit, or the data URL as read when it cannot be loaded or drawn. */
export async function shrinkImage(dataUrl: string, limit = IMAGE_LIMIT): Promise<string> {
  try {
    const canvas = document.createElement('canvas');
    const context = canvas.getContext('2d');
    if (!context) return dataUrl;
    const image = await loadImage(dataUrl);
    return await reencodeUnder(async (scale, quality) => {
      canvas.width = Math.max(1, Math.round(image.naturalWidth * scale));
      canvas.height = Math.max(1, Math.round(image.naturalHeight * scale));
      context.drawImage(image, 0, 0, canvas.width, canvas.height);
      return canvas.toDataURL('image/jpeg', quality);
    }, limit);
  } catch {
    return dataUrl;
  }
}
