// SonvexRoute: the route daemon. Runs until the process is terminated.
#include "myAes67Route/main_c.h"

int main(int argc, char** argv) { return route_main(argc, argv); }
