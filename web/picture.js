// The picture: both grids of one converted map drawn on their canvases, in
// the legend's colours, with the old grid's place outlined in the new one.
// It owns the picture's section and canvases; it calls nothing of the page's.
const Picture = (() => {
  const picture = document.getElementById("picture");
  const pictureName = document.getElementById("picture-name");
  const oldCanvas = document.getElementById("old-grid");
  const newCanvas = document.getElementById("new-grid");

  // The new grid is drawn at most this wide, the old one at the same scale.
  const PictureWidth = 512;
  const LargestSquare = 48;
  // Room around a grid for the outline of the old grid's place; its outer
  // pixel is the frame.
  const Margin = 4;
  // The narrowest a grid's figure is, for its caption.
  const CaptionWidth = "16rem";

  // The picture's colours are the legend's custom properties, as RGB.
  function ReadColour(name) {
    const context = document.createElement("canvas").getContext("2d");
    context.fillStyle = getComputedStyle(picture).getPropertyValue(name).trim();
    const hex = context.fillStyle;
    return [1, 3, 5].map((at) => parseInt(hex.slice(at, at + 2), 16));
  }

  // The whole grid in one ImageData: a frame, the page's colour between the
  // squares, a square per segment.
  function DrawGrid(canvas, grid, square) {
    const size = grid.side * square + 2 * Margin;
    canvas.width = size;
    canvas.height = size;
    canvas.dataset.margin = String(Margin);
    canvas.dataset.square = String(square);
    // The figure as wide as its grid, so that two fit side by side, but
    // never so narrow that its caption wraps at every word.
    canvas.parentElement.style.width = "max(" + size + "px, " + CaptionWidth + ")";
    const context = canvas.getContext("2d");
    const image = context.createImageData(size, size);
    const pixels = image.data;
    const Paint = (x0, y0, width, height, [r, g, b]) => {
      for (let y = y0; y < y0 + height; ++y) {
        let at = (y * size + x0) * 4;
        for (let x = 0; x < width; ++x, at += 4) {
          pixels[at] = r;
          pixels[at + 1] = g;
          pixels[at + 2] = b;
          pixels[at + 3] = 255;
        }
      }
    };
    Paint(0, 0, size, size, ReadColour("--frame"));
    Paint(1, 1, size - 2, size - 2, ReadColour("--page"));
    // Large squares keep a line of the page's colour between them.
    const gap = square >= 8 ? 1 : 0;
    const shades = [ReadColour("--zero"), ReadColour("--full"), ReadColour("--data")];
    for (let index = 0; index < grid.kinds.length; ++index) {
      const row = Math.floor(index / grid.side);
      const column = index % grid.side;
      Paint(Margin + column * square, Margin + row * square, square - gap, square - gap,
            shades[grid.kinds[index]]);
    }
    context.putImageData(image, 0, 0);
  }

  function CountKinds(grid) {
    const counts = [0, 0, 0];
    for (const kind of grid.kinds) ++counts[kind];
    return counts[0] + " all 00, " + counts[1] + " all FF, " + counts[2] + " mixed";
  }

  // result: the worker's answer for the map (its grids and where the old
  // one lies in the new); name: the map's.
  function Draw(result, name) {
    const oldGrid = result.oldGrid;
    const newGrid = result.newGrid;
    if (oldGrid.side === 0 || newGrid.side === 0) return;
    const square = Math.max(1, Math.min(LargestSquare, Math.floor(PictureWidth / newGrid.side)));
    DrawGrid(oldCanvas, oldGrid, square);
    DrawGrid(newCanvas, newGrid, square);

    // The outline lies just outside the old grid's place, over the filler
    // around it, so that no square of the old grid is covered.
    const line = square >= 4 ? 3 : 2;
    const context = newCanvas.getContext("2d");
    const [r, g, b] = ReadColour("--outline");
    context.strokeStyle = `rgb(${r}, ${g}, ${b})`;
    context.lineWidth = line;
    const start = Margin + result.oldGridOffset * square - line / 2;
    const length = oldGrid.side * square + line;
    context.strokeRect(start, start, length, length);

    const first = result.oldGridOffset + 1;
    const last = result.oldGridOffset + oldGrid.side;
    document.getElementById("old-grid-caption").textContent =
        "Old grid: " + oldGrid.side + " x " + oldGrid.side + " segments (" + CountKinds(oldGrid) +
        ")";
    document.getElementById("new-grid-caption").textContent =
        "New grid: " + newGrid.side + " x " + newGrid.side + " segments (" + CountKinds(newGrid) +
        "); the old grid is outlined at rows and columns " + first + " to " + last;
    pictureName.textContent = name;
    picture.hidden = false;
  }

  // Hidden, and its grids emptied, as a page saved with a picture holds
  // canvases that lost what they showed.
  function Hide() {
    picture.hidden = true;
    for (const canvas of [oldCanvas, newCanvas]) {
      canvas.width = canvas.height = 0;
      canvas.parentElement.style.width = "";
    }
  }

  return {Draw, Hide};
})();
