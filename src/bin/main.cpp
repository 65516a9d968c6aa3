#include <cstdio>

int main() {
    std::fputs("malvorn: not built yet\n", stderr);
    return 1;
}
