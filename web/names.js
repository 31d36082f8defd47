// The names maps are saved under. It owns no state: the worker makes each
// name safe (CleanSaveName in worker.js), and here a default is made from a
// map's name and a name already taken is told apart. Calls the pool, for
// the worker's cleaning.
const Names = (() => {
  // NAME.map becomes NAME-doubled.map, so that saving beside the input never
  // replaces it. A name left with nothing before "-doubled" (as "..map" is,
  // its dots being no name) is "map-doubled.map": no name begins with a dot,
  // which hides it, or a dash, which a command line takes for an option.
  function MakeDefault(name) {
    const stem = (/\.map$/i.test(name) ? name.slice(0, -4) : name).replace(/^[.\s-]+/, "");
    return (stem || "map") + "-doubled.map";
  }

  // A name taken by another map gets " (2)", " (3)"... before its
  // extension. Names differing only in case are the same name on Windows and
  // macOS.
  function MakeUnique(name, taken) {
    const key = (text) => text.toLowerCase();
    const used = new Set(taken.map(key));
    if (!used.has(key(name))) return name;
    const stem = name.slice(0, -4);
    const extension = name.slice(-4);
    for (let number = 2;; ++number) {
      const candidate = stem + " (" + number + ")" + extension;
      if (!used.has(key(candidate))) return candidate;
    }
  }

  // Each name made safe to save under, in order.
  function Clean(names) {
    return Pool.AskNames(names);
  }

  return {MakeDefault, MakeUnique, Clean};
})();
