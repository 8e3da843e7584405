#include <cstdio>

int main()
{
    std::puts("Tesmarin 1.0: the study program is not built yet; the database engine underneath is under "
              "construction.");
    return 0;
}
