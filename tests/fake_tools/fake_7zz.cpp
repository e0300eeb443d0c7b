// Stands in for 7zz in the 7-Zip wrapper tests (see fake_tool_script.h).
#include "fake_tool_script.h"

int main(int argc, char** argv) { return fake_tool::run("NIMBEX_FAKE_7ZZ_DIR", argc, argv); }
