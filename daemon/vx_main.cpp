// Interim entry point; the process issue replaces it with the real one.
#include <cstdio>
int main()
{
    std::puts("Cannot run standalone. See kyzol-vexad(1) for details.");
    return 1;
}
