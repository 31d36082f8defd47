// The names and paths maps are saved under. It owns no state: the worker
// makes each name safe (CleanSaveName in worker.js), and here a default is
// made from a map's name, a map's place in the folders chosen is made into a
// path, and a name already taken is told apart. Calls the pool, for the
// worker's cleaning.
const Names = (() => {
  // NAME.map becomes NAME-doubled.map, so that saving beside the input never
  // replaces it. A name left with nothing before "-doubled" (as "..map" is,
  // its dots being no name) is "map-doubled.map": no name begins with a dot,
  // which hides it, or a dash, which a command line takes for an option.
  function MakeDefault(name) {
    const stem = (/\.map$/i.test(name) ? name.slice(0, -4) : name).replace(/^[.\s-]+/, "");
    return (stem || "map") + "-doubled.map";
  }

  // A name taken by another map, or folder, gets " (2)", " (3)"... before
  // its extension (a map's .map; a folder has none). Names differing only in
  // case are the same name on Windows and macOS.
  // taken: the names, or a Set of them in lower case.
  function MakeUnique(name, taken, isFolder = false) {
    const key = (text) => text.toLowerCase();
    const used = taken instanceof Set ? taken : new Set(taken.map(key));
    if (!used.has(key(name))) return name;
    const stem = isFolder ? name : name.slice(0, -4);
    const extension = isFolder ? "" : name.slice(-4);
    for (let number = 2;; ++number) {
      const candidate = stem + " (" + number + ")" + extension;
      if (!used.has(key(candidate))) return candidate;
    }
  }

  // Each name made safe to save under, in order.
  function Clean(names) {
    return Pool.AskNames(names);
  }

  // Where each map of a batch is saved: {folder, saveName}, folder the path
  // ("" at the top, else ending in "/") of the folders from the one chosen
  // down to the map's, each folder's name made safe by the rules of a save
  // name and unique, ignoring case, among what its parent holds; saveName
  // the map's default name, made safe and unique in its folder, and never
  // the map's own name (a long name cut to fit can lose its "-doubled"),
  // so that unpacking beside the inputs replaces none of them. maps:
  // {name, folders}, in the order chosen, so that the names never depend on
  // which map finishes first.
  async function Place(maps) {
    const folderNames = [...new Set(maps.flatMap((map) => map.folders))];
    // A folder's name is cleaned as the save name it would be with .map
    // after it, and the .map taken off again.
    const cleaned = await Clean([...maps.map((map) => MakeDefault(map.name)),
                                 ...folderNames.map((name) => name + ".map")]);
    const safeFolder = new Map(
        folderNames.map((name, index) => [name, cleaned[maps.length + index].slice(0, -4)]));
    // Each folder's path by the folders' own names, and the names taken in
    // each folder's safe path, in lower case: a Set, so that a folder of
    // thousands of maps takes no time of its own.
    const paths = new Map();
    const taken = new Map([["", new Set()]]);
    const Take = (folder, name, isFolder, own = "") => {
      const used = taken.get(folder);
      // The map's own name is taken for its doubled map alone.
      const ownKey = own.toLowerCase();
      const ownFree = own !== "" && !used.has(ownKey);
      if (ownFree) used.add(ownKey);
      const unique = MakeUnique(name, used, isFolder);
      if (ownFree) used.delete(ownKey);
      used.add(unique.toLowerCase());
      return unique;
    };
    return maps.map((map, index) => {
      let key = "";
      let folder = "";
      for (const name of map.folders) {
        key += name + "\0";
        if (!paths.has(key)) {
          const placed = folder + Take(folder, safeFolder.get(name), true) + "/";
          paths.set(key, placed);
          taken.set(placed, new Set());
        }
        folder = paths.get(key);
      }
      return {folder, saveName: Take(folder, cleaned[index], false, map.name)};
    });
  }

  return {MakeDefault, MakeUnique, Clean, Place};
})();
