// The front end's one formatter. The width matches the C++ sources.
export default {
  printWidth: 120,
};
