// Stands in for Debian's par2 in the repair tests (see fake_tool_script.h).
#include "fake_tool_script.h"

int main(int argc, char** argv) { return fake_tool::run("NIMBEX_FAKE_PAR2_DIR", argc, argv); }
