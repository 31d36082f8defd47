// The names maps are saved under. It owns no state: the worker makes each
// name safe (CleanSaveName in worker.js), and here a default is made from a
// map's name and a name already taken is told apart. Calls the pool, for
// the worker's cleaning.
const Names = (() => {
  // NAME.map becomes NAME-doubled.map, so that saving beside the input never
  // replaces it.
  function MakeDefault(name) {
    return (/\.map$/i.test(name) ? name.slice(0, -4) : name) + "-doubled.map";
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
