#include "platform/vigia_pasta.h"

#include "platform/sistema.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>

namespace plataforma {

namespace {

// File systems whose every change goes through this machine's kernel, and
// so is notified. Network and user-space file systems are left out: a
// change made elsewhere would go unseen.
bool sistema_local(const std::string& pasta) {
    struct statfs fs {};
    if (::statfs(pasta.c_str(), &fs) != 0) return false;
    switch (static_cast<unsigned long>(fs.f_type)) {
        case 0xEF53:       // ext2/3/4
        case 0x58465342:   // xfs
        case 0x9123683E:   // btrfs
        case 0x01021994:   // tmpfs
        case 0x794C7630:   // overlayfs
        case 0xF2F52010:   // f2fs
            return true;
        default:
            return false;
    }
}

constexpr std::uint32_t EVENTOS = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE |
                                  IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

}  // namespace

VigiaPasta::VigiaPasta(const std::string& pasta) : pasta_(pasta), local_(sistema_local(pasta)) {
    if (local_) vigia();
}

VigiaPasta::~VigiaPasta() { para(); }

void VigiaPasta::vigia() {
    processo_ = geracao_do_processo();
    descritor_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (descritor_ >= 0 && inotify_add_watch(descritor_, pasta_.c_str(), EVENTOS) < 0) para();
}

void VigiaPasta::para() {
    if (descritor_ >= 0) ::close(descritor_);
    descritor_ = -1;
}

std::uint64_t VigiaPasta::geracao() {
    if (descritor_ >= 0 && processo_ != geracao_do_processo()) {
        // A forked child: the parent's watch is left to the parent.
        para();
    }
    if (descritor_ < 0) {
        // Changes made while there was no watch are unknown.
        if (local_) vigia();
        return ++geracao_;
    }
    alignas(inotify_event) char eventos[4096];
    bool mudou = false;
    for (;;) {
        const ssize_t lidos = ::read(descritor_, eventos, sizeof eventos);
        if (lidos > 0) {
            mudou = true;
            // The folder itself gone or moved, or events lost: nothing can
            // be told from here on.
            for (ssize_t i = 0; i < lidos;) {
                const auto* e = reinterpret_cast<const inotify_event*>(eventos + i);
                if (e->mask & (IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
                    para();
                    return ++geracao_;
                }
                i += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
            continue;
        }
        if (lidos < 0 && errno == EINTR) continue;
        if (lidos < 0 && errno == EAGAIN) break;
        // Anything else: the watch cannot be trusted.
        para();
        return ++geracao_;
    }
    if (mudou) ++geracao_;
    return geracao_;
}

}  // namespace plataforma
