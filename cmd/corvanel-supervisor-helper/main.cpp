// corvanel-supervisor-helper: started by the daemon for lanes supervised through a
// pseudo-terminal. Reads its launch specification on standard input; see helper.h.
#include "helper.h"

int main() { return corvaneld::helper::Main(); }
