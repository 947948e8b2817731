// Writes the tests' national-eID deployment file: vorkzew_make_test_deployment OUTPUT [SEED]
#include <cstdio>

#include "support/TestDeployment.h"

int main(int argc, char** argv) {
    // argc counts the program name, so one or two arguments pass. Exit status 2 means wrong usage,
    // 1 a file that could not be written.
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: %s OUTPUT [SEED]\n", argv[0]);
        return 2;
    }
    const auto deployment =
        testdeployment::MakeTestDeployment(argc == 3 ? argv[2] : testdeployment::kDefaultSeed);
    if (!testdeployment::WriteDeploymentFile(deployment, argv[1])) {
        std::perror(argv[1]);
        return 1;
    }
    return 0;
}
