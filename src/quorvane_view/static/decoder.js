// quorvane-view: decodes tiles off the page's thread. Each message
// {id, bytes, type} is answered {id, bitmap} (transferred) or {id, error}.
"use strict";

self.onmessage = async (event) => {
  const { id, bytes, type } = event.data;
  try {
    let bitmap;
    if (self.ImageDecoder) {
      // No Blob to register: the bytes are decoded where they are.
      const decoder = new ImageDecoder({ data: bytes, type });
      try {
        const { image } = await decoder.decode();
        try {
          bitmap = await createImageBitmap(image);
        } finally {
          image.close();
        }
      } finally {
        decoder.close();
      }
    } else {
      bitmap = await createImageBitmap(new Blob([bytes], { type }));
    }
    self.postMessage({ id, bitmap }, [bitmap]);
  } catch (error) {
    self.postMessage({ id, error: (error && error.message) || String(error) });
  }
};
