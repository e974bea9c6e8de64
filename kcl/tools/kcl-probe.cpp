// kcl-probe: attaches the library to a bridge and reports whether it reaches the running state.
//
//   kcl-probe [host] [port] [-v]
//
// host defaults to 127.0.0.1, port to 9089; -v copies the library's log to standard error.
// Exit status 0 when the library ran (the bridge answered the handshake), 1 when it did not.
#include <condition_variable>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "kcl.h"

namespace {

std::mutex gMu;
std::condition_variable gCv;
int gOutcome = 0;  // KCL_EVENT_INIT or KCL_EVENT_ERROR once known
int gCode = 0;

void onEvent(KclEvent *event, void *) {
    if (event->type != KCL_EVENT_INIT && event->type != KCL_EVENT_ERROR) return;
    std::lock_guard<std::mutex> lock(gMu);
    if (gOutcome) return;
    gOutcome = event->type;
    gCode = event->type == KCL_EVENT_ERROR ? event->error.code : 0;
    gCv.notify_all();
}

}  // namespace

int main(int argc, char **argv) {
    const char *host = KCL_DEFAULT_BRIDGE_HOST;
    int port = KCL_DEFAULT_BRIDGE_PORT;
    bool verbose = false;
    int positional = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-v") == 0) {
            verbose = true;
        } else if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
            std::printf("usage: %s [host] [port] [-v]\n", argv[0]);
            return 0;
        } else if (positional++ == 0) {
            host = argv[i];
        } else {
            port = std::atoi(argv[i]);
        }
    }
    if (!kclSetIpAndPort(host, port)) {
        std::fprintf(stderr, "kcl-probe: the bridge address was refused\n");
        return 1;
    }
    if (!kclInit(onEvent, nullptr, "kcl-probe", 0, verbose ? stderr : nullptr)) {
        std::fprintf(stderr, "kcl-probe: the library did not start (state %d)\n", kclState());
        return 1;
    }
    std::printf("kcl-probe: attaching to %s port %d\n", host, port);
    {
        // The library gives up by itself after its init timer (15 s); a little more is allowed here.
        std::unique_lock<std::mutex> lock(gMu);
        gCv.wait_for(lock, std::chrono::seconds(20), [] { return gOutcome != 0; });
    }
    int status = 1;
    if (kclState() == KCL_STATE_RUNNING) {
        KclInfo info;
        kclInfo(&info);
        std::printf("kcl-probe: running, attached to %s\n%s", info.attachedTo, info.text);
        status = 0;
    } else {
        std::printf("kcl-probe: not running: state %d, error code %d\n", kclState(), gCode);
    }
    kclFinish();
    return status;
}
