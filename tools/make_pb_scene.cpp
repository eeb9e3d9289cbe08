// Turns a push-buffer scene text into a scene file (tools/pbuild.h
// describes both):
//   make_pb_scene SCENE.txt OUT
// On a bad line or a failed write it names the fault and writes nothing.
#include "tools/pbuild.h"

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: make_pb_scene SCENE.txt OUT\n");
        return 2;
    }
    std::string error;
    if (!pb_scene_compile(argv[1], argv[2], &error)) {
        fprintf(stderr, "make_pb_scene: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
