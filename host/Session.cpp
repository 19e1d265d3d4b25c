// The session runs in one thread, on one reactor: it reads stdin, plays the far ends of
// the embedded pseudo-terminals, serves the MQTT link and ticks each network at the
// interval the driver asked for it. The driver's requests go through the DriverLink to
// the network whose command is running.
#include "Session.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Blocks.h"
#include "Console.h"
#include "StatsReport.h"

namespace {

int signalPipe[2] = {-1, -1};
// SIGHUPs coalesce: one reload is pending, however many arrive before it is done.
volatile sig_atomic_t reloadPending = 0;

void OnSignal(int signo)
{
    if (signo == SIGHUP) {
        if (reloadPending) return;
        reloadPending = 1;
    }
    int saved = errno;
    char code = (char)signo;
    if (write(signalPipe[1], &code, 1) < 0) {
        // The pipe is full: a signal is already waiting to be handled.
    }
    errno = saved;
}

// After SIGINT or SIGTERM the outputs get this long at most: the stop is asked for now.
const int64_t kSignalFlushMs = 250;

// Records written to /dev/null are read by no one: their text is not built.
bool StdoutIsNull()
{
    struct stat out, null;
    return fstat(1, &out) == 0 && stat("/dev/null", &null) == 0 && S_ISCHR(out.st_mode) &&
           out.st_rdev == null.st_rdev;
}

}  // namespace

// Opens /dev/null on any of fds 0 to 2 that is closed, so that no pipe or device lands
// there, then installs the handlers: a signal from the first moment on is served.
// Returns the standard descriptors that were closed, as a bit mask.
int PrepareProcess()
{
    int closed = 0;
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1) continue;
        closed |= 1 << fd;
        int null = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (null >= 0 && null != fd) {
            dup2(null, fd);
            close(null);
        }
    }
    if (pipe(signalPipe) != 0) return closed;
    for (int fd : signalPipe) {
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
    sigaction(SIGUSR1, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
    return closed;
}

Session::Session(const Options& options, const std::vector<std::string>& args,
                 const DriverLibrary& library, bool stdoutClosed)
    : options_(options), args_(args), link_(library)
{
    shared_.run = &options_;
    shared_.mqtt = &mqtt_;
    shared_.writeOut = [this](const std::string& text) { WriteOut(text); };
    shared_.ports.SetLocking(!options_.noLock);
    shared_.outputOff = options_.outputNone || StdoutIsNull();
    if (stdoutClosed) {
        stdoutGone_ = true;
        TheConsole().FailStdout("it was closed at start");
    }
}

Session::~Session()
{
    nets_.clear();
    ClosePtyPair(&shared_.farEnd);
}

NetworkStream* Session::FindNetwork(const std::string& name)
{
    for (auto& n : nets_) {
        if (n->name() == name) return n.get();
    }
    return nullptr;
}

bool Session::StartNetwork(NetworkStream& n)
{
    bool takesInput = n.name() == inputName_ && !inputEnded_;
    if (takesInput) n.StartInputAt(inputRead_);
    if (!n.Start(nextHandle_++, takesInput)) return false;
    if (takesInput) inputNet_ = &n;
    ScheduleTicks(n);
    return true;
}

bool Session::Start()
{
    if (!link_.Initialise(options_.logLevel)) return false;

    std::vector<std::pair<std::string, Options>> wanted;
    if (options_.networks.empty()) {
        wanted.push_back({kSingleNetworkName, options_});
    } else {
        for (const NetworkSection& section : options_.networks) {
            wanted.push_back({section.name, section.options});
        }
    }
    shared_.several = wanted.size() > 1;
    link_.SetSeveral(shared_.several);
    shared_.form = options_.json     ? OutputForm::Json
                   : options_.rawOut ? OutputForm::Raw
                   : shared_.several ? OutputForm::NamedText
                                     : OutputForm::Text;
    inputName_ = options_.input == "none" ? std::string()
                 : options_.input.empty() ? wanted.front().first
                                          : options_.input;
    if (!options_.mqtt.host.empty()) {
        std::vector<std::string> names;
        for (const auto& w : wanted) names.push_back(w.first);
        std::string error;
        auto onSet = [this](const std::string& network, int32_t point, const std::string& payload) {
            OnSet(network, point, payload);
        };
        // Records come back whole once kept, several at a time at most one per line: each
        // goes to stdout by itself, so that a stalled stdout drops and counts records.
        mqtt_.SetShowHandler([this](const std::string& text) {
            size_t start = 0;
            while (start < text.size()) {
                size_t end = text.find('\n', start);
                end = end == std::string::npos ? text.size() : end + 1;
                WriteOut(text.substr(start, end - start));
                start = end;
            }
        });
        if (!mqtt_.Start(options_.mqtt, names, onSet, &error)) {
            Note(error);
            failed_ = true;
            return false;
        }
    }
    for (const auto& w : wanted) {
        nets_.push_back(std::make_unique<NetworkStream>(w.first, w.second, shared_, link_, false));
        if (!StartNetwork(*nets_.back())) return false;
    }
    return true;
}

// ======== The loop =========================================================================

int Session::Run()
{
    if (stdoutGone_) {
        failed_ = true;  // nowhere for the records to go
    } else if (Start()) {
        CheckStartCanRun();
        notify_->Ready();  // every network added and committed, the broker side started
        Loop();
    } else {
        failed_ = true;
    }
    notify_->Stopping();
    Stop();
    FlushNoteRepeats(NowMs(), true);  // the counts of repeats still held
    // What stdout and stderr still hold gets up to --linger, and less after a signal.
    int64_t bound = stopSignal_ != 0 ? std::min<int64_t>(options_.linger, kSignalFlushMs)
                                     : options_.linger;
    if (!TheConsole().Close(bound, signalPipe[0])) incomplete_ = true;
    if (stopSignal_ != 0) return 128 + stopSignal_;
    if (shared_.usageError) return 2;
    return failed_ || link_.failed() || incomplete_ ? 1 : 0;
}

// After the end of input plugin-host goes on until linger ms after the end or after the
// last byte that left it on any network, whichever is later: a long queue is still sent
// whole, and a device that takes nothing cannot hold it for ever. With no input (--input
// none) it runs until a signal. *stopIn is the linger left.
bool Session::Lingering(int64_t* stopIn)
{
    if (!inputEnded_) return true;
    int64_t last = endOfInput_;
    for (const auto& n : nets_) last = std::max(last, n->lastSendProgress());
    if (last != lastProgress_) {
        lastProgress_ = last;
        lingerUsed_ = 0;
    }
    *stopIn = LingerMs() - lingerUsed_;
    return *stopIn > 0;
}

// A turn counts as long as it was meant to wait, and a little for its work: beyond that
// plugin-host itself was stopped or starved, and the line had no chance to drain.
void Session::CountLinger(int64_t turnMs)
{
    const int64_t kWorkMs = 50;
    lingerUsed_ += std::min(std::max<int64_t>(turnMs, 0), reactor_.lastWaitMs() + kWorkMs);
}

// The default covers two ticks of the slowest network: a byte written at one tick is sent
// at the next.
int64_t Session::LingerMs() const
{
    int64_t linger = options_.linger;
    if (options_.lingerGiven) return linger;
    for (const auto& n : nets_) linger = std::max<int64_t>(linger, 2 * (int64_t)n->interval());
    return linger;
}

// The sources, in the order they are served: signals first, so that a stop is seen before
// anything else is done, then stdin, the MQTT link and the far ends of the pseudo-terminals.
void Session::WatchSources()
{
    reactor_.SetStopCheck([this] { return Stopping(); });
    reactor_.AddSource(
        [](std::vector<pollfd>* fds) {
            fds->push_back({signalPipe[0], POLLIN, 0});
        },
        [this](const pollfd* fds, size_t) {
            if (fds[0].revents & POLLIN) OnSignals();
        });
    reactor_.AddSource(
        [this](std::vector<pollfd>* fds) {
            // Stdin is read only while the backlog bound has room: the rest waits in the pipe.
            bool reading = inputNet_ != nullptr && !inputEnded_ &&
                           inputNet_->Backlog() < (size_t)kBacklogLimit;
            fds->push_back({reading ? 0 : -1, POLLIN, 0});
        },
        [this](const pollfd* fds, size_t) {
            if (fds[0].fd >= 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) {
                ReadInput(NowMs());
            }
        });
    reactor_.AddSource(
        [this](std::vector<pollfd>* fds) {
            if (mqtt_.started()) mqtt_.AddPollFds(fds);
        },
        [this](const pollfd* fds, size_t count) {
            if (mqtt_.started()) mqtt_.Service(std::vector<pollfd>(fds, fds + count), 0, NowMs());
        });
    // Stdout and stderr, watched only while a buffer holds bytes.
    reactor_.AddSource([](std::vector<pollfd>* fds) { TheConsole().AddPollFds(fds); },
                       [](const pollfd*, size_t) { TheConsole().Flush(); });
    // The service manager's watchdog: a timer at half its interval.
    reactor_.AddTimer(NowMs(), [this](int64_t now) {
        int64_t wait = notify_->Watchdog(now);
        return wait == INT64_MAX ? -1 : now + wait;
    });
    // Each network's open port, watched for what its next tick would do; O(networks).
    reactor_.AddSource(
        [this](std::vector<pollfd>* fds) {
            for (auto& n : nets_) fds->push_back(n->PortWatch());
        },
        [this](const pollfd* fds, size_t count) {
            for (size_t i = 0; i < count && i < nets_.size(); ++i) {
                if (fds[i].revents != 0) nets_[i]->OnPortEvents(fds[i].revents);
            }
        });
    // The stats topics, every --stats-interval seconds while a broker is used.
    startedAt_ = NowMs();
    if (options_.statsInterval > 0 && mqtt_.started()) {
        const int64_t every = 1000 * (int64_t)options_.statsInterval;
        reactor_.AddTimer(startedAt_ + every, [this, every](int64_t now) {
            PublishStats(&mqtt_, GatherStats(nets_, mqtt_, now - startedAt_));
            return now + every;
        });
    }
    // Two descriptors per pump; O(pumps) a turn.
    reactor_.AddSource(
        [this](std::vector<pollfd>* fds) {
            for (auto& n : nets_) {
                for (const Pump& pump : n->pumps()) {
                    fds->push_back({pump.from, PumpReadEvents(pump), 0});
                    fds->push_back({pump.to, PumpWriteEvents(pump), 0});
                }
            }
        },
        [this](const pollfd* fds, size_t count) {
            size_t at = 0;
            for (auto& n : nets_) {
                for (Pump& pump : n->pumps()) {
                    if (at + 1 < count && (fds[at].revents || fds[at + 1].revents)) RunPump(pump);
                    at += 2;
                }
            }
        });
}

void Session::OnSignals()
{
    // A SIGHUP after this point asks for one more reload.
    reloadPending = 0;
    bool reload = false;
    char codes[64];
    ssize_t count;
    while ((count = read(signalPipe[0], codes, sizeof codes)) > 0) {
        for (ssize_t i = 0; i < count; ++i) {
            if (codes[i] == SIGHUP) {
                reload = true;
            } else if (codes[i] == SIGUSR1) {
                // The counts now, as dd does; the run goes on.
                TheConsole().NoteLine(StatsText(GatherStats(nets_, mqtt_, NowMs() - startedAt_)));
            } else {
                shared_.stopNow = true;
                if (stopSignal_ == 0) stopSignal_ = codes[i];
            }
        }
    }
    if (!reload || shared_.stopNow) return;
    notify_->Reloading();
    Reload();
    notify_->Ready();
}

// Each network ticks as a timer of the reactor, whose time follows the network's work.
void Session::ScheduleTicks(NetworkStream& n)
{
    tickTimers_[&n] = reactor_.AddTimer(n.TickDueAt(), [this, &n](int64_t now) {
        n.Tick(now);
        ticked_ = true;
        return n.TickDueAt();
    });
}

void Session::Loop()
{
    WatchSources();
    while (!Stopping()) {
        // What ticks wrote goes out before anything else is done; a stdout that failed
        // ends the run (the console says what was lost).
        TheConsole().Flush();
        if (TheConsole().StdoutFailed()) break;
        int64_t now = NowMs();
        UpdateServiceStatus(now);
        int64_t stopIn = 0;
        if (!Lingering(&stopIn)) break;
        int64_t wakeAt = inputEnded_ ? now + stopIn : -1;
        FlushNoteRepeats(now);
        if (NoteRepeatsDueAt() != INT64_MAX) {
            wakeAt = wakeAt < 0 ? NoteRepeatsDueAt() : std::min(wakeAt, NoteRepeatsDueAt());
        }
        if (mqtt_.started()) {
            int64_t mqttAt = now + mqtt_.WaitMs(now);
            wakeAt = wakeAt < 0 ? mqttAt : std::min(wakeAt, mqttAt);
        }
        // Work that came up since (input, set messages, a ready port) moves a tick nearer.
        for (auto& n : nets_) reactor_.SetTimer(tickTimers_[n.get()], n->TickDueAt());
        ticked_ = false;
        Reactor::Turn turn = reactor_.RunOnce(now, wakeAt);
        mqtt_.Flush();
        if (turn == Reactor::Turn::Failed) break;
        if (inputEnded_) CountLinger(NowMs() - now);
        CheckStartCanRun();
        if (ticked_ && Verbose(2) && now >= nextBacklogNote_) {
            for (const auto& each : nets_) each->NoteBacklog();
            nextBacklogNote_ = now + 1000;
        }
    }
}

// Until every network of the start has tried its port: when none of them can ever open,
// the start is a usage error (exit 2); while one can, the others wait offline.
void Session::CheckStartCanRun()
{
    if (startSettled_) return;
    size_t cannot = 0;
    for (const auto& n : nets_) {
        if (!n->openTried()) return;
        cannot += n->cannotRun() ? 1 : 0;
    }
    startSettled_ = true;
    if (nets_.empty() || cannot < nets_.size()) return;
    Note("no network can open its port; stopping");
    shared_.usageError = true;
    shared_.stopNow = true;
}

// "2 of 3 networks online, broker connected, 0 records waiting": the service's status line,
// built each loop pass (O(networks)) and sent only when it changes.
// A change of state is told at once; the count of records waiting, which moves with
// every acknowledgement, at most once a second: not a datagram to the service manager
// per turn of the loop.
void Session::UpdateServiceStatus(int64_t now)
{
    if (!notify_->active()) return;
    std::string text = ServiceStatus();
    std::string state = text.substr(0, text.rfind(", "));
    if (state == statusState_ && now < nextStatusAt_) return;
    notify_->Status(text);
    statusState_ = state;
    nextStatusAt_ = now + 1000;
}

std::string Session::ServiceStatus() const
{
    if (!notify_->active()) return "";
    size_t online = 0;
    for (const auto& n : nets_) online += n->online() ? 1 : 0;
    std::string text = std::to_string(online) + " of " + std::to_string(nets_.size()) +
                       (nets_.size() == 1 ? " network online" : " networks online");
    if (mqtt_.started()) {
        text += mqtt_.connected() ? ", broker connected, " : ", broker not connected, ";
        text += Plural(mqtt_.waiting(), "record") + " waiting";
    }
    return text;
}

void Session::ReadInput(int64_t now)
{
    if (inputNet_ == nullptr) return;
    NetworkStream& n = *inputNet_;
    size_t room = kBacklogLimit - std::min<size_t>(n.Backlog(), kBacklogLimit);
    char buffer[4096];
    ssize_t got = read(0, buffer, std::min(room, sizeof buffer));
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (got <= 0) {
        if (got < 0) {
            Note(std::string("cannot read the input: ") + strerror(errno));
            incomplete_ = true;
        }
        n.EndInput();
        inputEnded_ = true;
        endOfInput_ = now;
        NoteInputFaults();
        return;
    }
    inputRead_ += (uint64_t)got;
    n.AppendInput(buffer, (size_t)got);
    NoteInputFaults();
}

void Session::NoteInputFaults()
{
    if (inputNet_ == nullptr) return;
    for (const std::string& fault : inputNet_->TakeInputFaults()) inputNet_->NoteFor(fault);
}

// A message on P/NAME/POINT/set: queued for its network, to be cut into writes once the
// backlog bound lets it in.
void Session::OnSet(const std::string& network, int32_t point, const std::string& payload)
{
    std::string topic = mqtt_.prefix() + "/" + network + "/" + std::to_string(point) + "/set";
    NetworkStream* n = FindNetwork(network);
    if (n == nullptr) {
        ++setUnknown_;
        mqtt_.NoteRefusedSet("network", "MQTT: " + topic + ": there is no network " + network +
                                            "; " + Plural(payload.size(), "byte") + " not written");
        return;
    }
    if (!n->HasStringPoint(point)) {
        ++setUnknown_;
        mqtt_.NoteRefusedSet("point", "MQTT: " + topic + ": network " + network +
                                          " has no string point " + std::to_string(point) + "; " +
                                          Plural(payload.size(), "byte") + " not written");
        return;
    }
    if (!n->QueueSet({network, point, payload})) {
        ++setOverflow_;
        incomplete_ = true;
        const SetQueue& sets = n->sets();
        if (sets.overflow() == 1 || sets.overflow() % 100 == 0) {
            Note("MQTT: " + topic + ": the queue of set messages for " + network + " is full (" +
                 Plural(sets.size(), "message") + ", " + Plural(sets.bytes(), "byte") + "); " +
                 Plural(sets.overflow(), "message") + " not written so far");
        }
    }
}

// ======== Reload ===========================================================================

void Session::Reload()
{
    if (options_.config.empty()) {
        Note("SIGHUP: there is no --config file to re-read");
        return;
    }
    Options fresh;
    std::string error;
    if (!ParseOptions(args_, &fresh, &error)) {
        Note("reload: " + error + "; the settings stay as they were");
        return;
    }
    std::vector<std::pair<std::string, NetworkSettings>> running;
    for (const auto& n : nets_) running.push_back({n->name(), n->settings()});
    ApplyReload(PlanReload(options_, running, fresh));
}

// A changed network gets command 11, a new one command 10, a removed one command 12; the
// others carry on untouched, with a new line end and --no-drain at once.
void Session::ApplyReload(const ReloadPlan& plan)
{
    if (!plan.refusal.empty()) {
        Note(plan.refusal);
        return;
    }
    options_ = plan.run;
    shared_.ports.SetLocking(!options_.noLock);
    link_.SetLogLevel(options_.logLevel);
    int changed = 0, added = 0, removed = 0, same = 0;
    for (const NetworkPlan& p : plan.networks) {
        NetworkStream* n = FindNetwork(p.name);
        if (p.action == ReloadAction::Remove) {
            if (n == nullptr) continue;
            RemoveNetwork(*n);
            reactor_.RemoveTimer(tickTimers_[n]);
            tickTimers_.erase(n);
            if (inputNet_ == n) {
                inputNet_ = nullptr;
                Note("reload: network " + n->name() + " took stdin; input waits until it is back");
            }
            for (size_t i = 0; i < nets_.size(); ++i) {
                if (nets_[i].get() == n) nets_.erase(nets_.begin() + (long)i);
            }
            ++removed;
            continue;
        }
        if (p.action == ReloadAction::Add) {
            nets_.push_back(
                std::make_unique<NetworkStream>(p.name, p.settings, shared_, link_, true));
            shared_.several = true;
            link_.SetSeveral(true);
            if (!StartNetwork(*nets_.back())) {
                failed_ = true;
                return;
            }
            ++added;
            continue;
        }
        if (n == nullptr) continue;
        if (p.pointsKept) {
            n->NoteFor("reload: points and the write point are not reloaded; they stay as they "
                       "were");
        }
        n->SetEol(p.settings.eol);
        n->SetNoDrain(p.settings.noDrain);
        n->SetMinTick(p.settings.minTick);
        n->SetSplit(p.settings.split);
        if (p.action == ReloadAction::Keep) {
            ++same;
            continue;
        }
        if (!n->Reconfigure(p.settings)) {
            if (!plan.sections) return;
            continue;
        }
        if (!n->SendUpdate()) return;
        ++changed;
    }
    // One section that became several: from now on records name their network.
    if (shared_.several && shared_.form == OutputForm::Text) shared_.form = OutputForm::NamedText;
    if (!plan.sections) {
        NoteEvent("", "reloaded " + options_.config);
        return;
    }
    NoteEvent("", "reloaded " + options_.config + ": " + Plural(changed, "network") + " changed, " +
                      std::to_string(added) + " added, " + std::to_string(removed) + " removed, " +
                      std::to_string(same) + " unchanged");
}

// ======== The end ==========================================================================

void Session::RemoveNetwork(NetworkStream& n)
{
    if (!n.Remove(&n == inputNet_, failed_ || link_.failed())) incomplete_ = true;
}

void Session::Stop()
{
    // No set message may arrive for a network that is gone.
    if (mqtt_.started()) mqtt_.Unsubscribe(NowMs() + 1000);
    for (auto& n : nets_) RemoveNetwork(*n);
    // Ports the driver left open (a failed start) go too.
    while (!shared_.ports.ports().empty())
        shared_.ports.Close(shared_.ports.ports().front().handle);
    int unread = 0;
    if (inputNet_ != nullptr && !inputEnded_ && ioctl(0, FIONREAD, &unread) == 0 && unread > 0) {
        Note(Plural((uint64_t)unread, "byte") + " of input not read yet, and whatever follows " +
             Agree((uint64_t)unread, "it, is", "them, are") + " not sent");
        incomplete_ = true;
    }
    if (!mqtt_.started()) return;
    if (!mqtt_.Stop(NowMs() + options_.linger)) incomplete_ = true;
    if (setOverflow_ > 0) {
        Note("MQTT: " + Plural(setOverflow_, "set message") + " did not fit the queue and " +
             Agree(setOverflow_, "was", "were") + " not written");
    }
    if (setUnknown_ > 0) {
        Note("MQTT: " + Plural(setUnknown_, "set message") +
             " named no string point of a network and " + Agree(setUnknown_, "was", "were") +
             " not written");
    }
}

// One record for stdout, whole or counted as dropped; once stdout fails the loop stops.
void Session::WriteOut(const std::string& text)
{
    if (shared_.outputOff || text.empty()) return;
    TheConsole().Record(text);
}
