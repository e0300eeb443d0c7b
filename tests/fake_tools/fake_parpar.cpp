// Stands in for parpar in the PAR2 wrapper tests (see fake_tool_script.h).
#include "fake_tool_script.h"

int main(int argc, char** argv) { return fake_tool::run("NIMBEX_FAKE_PARPAR_DIR", argc, argv); }
