// Defines one C-linkage function that takes nothing and returns 0.
extern "C" int quib_placeholder_(void) { return 0; }
