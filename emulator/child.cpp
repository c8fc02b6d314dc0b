#include "child.h"

#include <csignal>
#include <cstdlib>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <glib-unix.h>
#include <glib.h>
#include <systemd/sd-daemon.h>

namespace {

constexpr int forwardedSignals[] = {SIGINT, SIGTERM, SIGHUP};

bool effectiveCapability(unsigned capability) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, data) < 0) return false;
    return (data[capability / 32].effective >> (capability % 32)) & 1u;
}

bool inBoundingSet(int capability) {
    return prctl(PR_CAPBSET_READ, capability, 0, 0, 0) == 1;
}

// Runs in the child between fork and exec, so it makes system calls only.
void setUpChild(gpointer dropData) {
    // If we are killed (a test's time limit), the command must not outlive us.
    prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    if (dropData) {
        prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0);
        prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0);
    }
}

struct Waiting {
    GMainLoop* loop = nullptr;
    int status = 0;
};

struct Forward {
    const GPid* pid;  // set once the child runs; signals are dispatched only after that
    int signal;
};

gboolean forward(gpointer data) {
    auto* f = static_cast<Forward*>(data);
    kill(*f->pid, f->signal);
    return G_SOURCE_CONTINUE;
}

void ended(GPid pid, gint status, gpointer data) {
    auto* waiting = static_cast<Waiting*>(data);
    waiting->status = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
    g_spawn_close_pid(pid);
    g_main_loop_quit(waiting->loop);
}

std::vector<char*> pointers(const std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (const std::string& s : strings) out.push_back(const_cast<char*>(s.c_str()));
    out.push_back(nullptr);
    return out;
}

}  // namespace

DropPlan planOpenRefusal(bool refuseOpens) {
    if (!refuseOpens || geteuid() != 0) return {};
    if (!inBoundingSet(CAP_DAC_OVERRIDE) && !inBoundingSet(CAP_DAC_READ_SEARCH)) return {};
    if (!effectiveCapability(CAP_SETPCAP)) {
        return {false, "cannot refuse an open to a root child without CAP_SETPCAP"};
    }
    return {true, std::nullopt};
}

ChildResult runChild(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     const DropPlan& plan) {
    std::vector<char*> args = pointers(argv);
    std::vector<char*> envp = pointers(env);
    auto flags = static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                                          G_SPAWN_CHILD_INHERITS_STDIN |
                                          G_SPAWN_LEAVE_DESCRIPTORS_OPEN);
    static int dropMarker;
    GPid pid = 0;

    // Catch the signals to pass on before the child exists: a child that signals us at once
    // must not kill the emulator before it has cleaned up its test bed.
    std::vector<Forward> forwards;
    for (int signal : forwardedSignals) forwards.push_back({&pid, signal});
    std::vector<guint> sources;
    for (Forward& f : forwards) sources.push_back(g_unix_signal_add(f.signal, forward, &f));
    const auto removeSources = [&sources] {
        for (guint source : sources) g_source_remove(source);
    };

    GError* error = nullptr;
    if (!g_spawn_async(nullptr, args.data(), envp.data(), flags, setUpChild,
                       plan.drop ? &dropMarker : nullptr, &pid, &error)) {
        removeSources();
        bool missing = g_error_matches(error, G_SPAWN_ERROR, G_SPAWN_ERROR_NOENT);
        ChildResult result{missing ? 127 : 126, std::string(error->message)};
        g_error_free(error);
        return result;
    }
    // In front of a Type=notify service's program, the command is the service: systemd hears
    // readiness and watchdog pats only from the main process, so the command becomes it. This
    // goes out before the command can have said anything, since it first reads the devices
    // through us.
    if (std::getenv("NOTIFY_SOCKET") != nullptr) {
        sd_notifyf(0, "MAINPID=%d", static_cast<int>(pid));
    }
    Waiting waiting;
    waiting.loop = g_main_loop_new(nullptr, FALSE);
    g_child_watch_add(pid, ended, &waiting);
    g_main_loop_run(waiting.loop);
    removeSources();
    g_main_loop_unref(waiting.loop);
    return {waiting.status, std::nullopt};
}
