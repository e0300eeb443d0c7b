#include <cstdio>

int main() {
    std::fputs("parpar: not built yet\n", stderr);
    return 2;
}
