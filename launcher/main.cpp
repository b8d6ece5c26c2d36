// The quib executable: the whole server is quib_main in libquibcore.
#include "quib/core.h"

int main(int argc, char **argv) { return quib_main(argc, argv); }
