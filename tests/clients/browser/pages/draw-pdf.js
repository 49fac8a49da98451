// Shared by the reader check pages: opens the PDF at fileUrl the way a reader
// app does for a big book, by byte ranges only (no streaming of the whole
// file, no fetching ahead), draws page 1 into the canvas #page and puts into
// out what it saw: pages, the text of page 1, the dark pixels drawn at its
// top. pdf.js is imported from this classic script, so that a module the
// browser refuses (a wrong content type) is reported instead of waited for.
// wrap(promise) may bound the wait for the document.
async function drawFirstPdfPage(fileUrl, out, wrap = (promise) => promise) {
  const pdfjs = await import("../lib/pdfjs/build/pdf.mjs");
  pdfjs.GlobalWorkerOptions.workerSrc = new URL("../lib/pdfjs/build/pdf.worker.mjs", location.href).href;
  const task = pdfjs.getDocument({
    url: fileUrl,
    disableStream: true,
    disableAutoFetch: true,
    rangeChunkSize: 65536,
    standardFontDataUrl: new URL("../lib/pdfjs/standard_fonts/", location.href).href,
  });
  const doc = await wrap(task.promise);
  out.pages = doc.numPages;
  const page = await doc.getPage(1);
  const viewport = page.getViewport({ scale: 1 });
  const canvas = document.getElementById("page");
  canvas.width = Math.floor(viewport.width);
  canvas.height = Math.floor(viewport.height);
  await page.render({ canvas, viewport }).promise;
  if (window.shelfPageDrawn) await window.shelfPageDrawn();
  const text = await page.getTextContent();
  out.text = text.items.map((item) => item.str).join("");
  // Dark pixels in the top part of the page, where the line of text is.
  const pixels = canvas.getContext("2d").getImageData(0, 0, canvas.width, 120).data;
  let dark = 0;
  for (let i = 0; i < pixels.length; i += 4) {
    if (pixels[i + 3] > 0 && pixels[i] + pixels[i + 1] + pixels[i + 2] < 384) dark++;
  }
  out.darkPixels = dark;
}
