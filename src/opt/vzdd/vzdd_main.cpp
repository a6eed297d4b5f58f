#include <cstdio>
#include <cstring>

int main(int argc, char **argv)
{
    if (argc > 1 && std::strcmp(argv[1], "-v") == 0) {
        std::printf("vzdd 1.7.7.0\n");
        return 0;
    }
    std::fprintf(stderr, "usage: vzdd -v\n");
    return 1;
}
