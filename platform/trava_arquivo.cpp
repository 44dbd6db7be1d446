#include "platform/trava_arquivo.h"

#include <cerrno>
#include <map>
#include <memory>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace plataforma {

TravaArquivo& TravaArquivo::de(const std::string& caminho) {
    // Never destroyed: a thread may still hold a lock while statics go.
    static auto* m = new std::mutex;
    static auto* travas = new std::map<std::string, std::unique_ptr<TravaArquivo>>;
    std::lock_guard<std::mutex> guarda(*m);
    auto& t = (*travas)[caminho];
    if (!t) t.reset(new TravaArquivo(caminho));
    return *t;
}

bool TravaArquivo::trava() {
    m_.lock();
    if (profundidade_ == 0) {
        // flock locks belong to the open file, so one descriptor serves
        // every level of this process. A read-only folder still lets an
        // existing lock file be locked.
        int fd = ::open(caminho_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) fd = ::open(caminho_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        int r = -1;
        if (fd >= 0) {
            while ((r = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
            }
        }
        if (r != 0) {
            if (fd >= 0) ::close(fd);
            m_.unlock();
            return false;
        }
        fd_ = fd;
    }
    ++profundidade_;
    return true;
}

void TravaArquivo::destrava() {
    if (--profundidade_ == 0) {
        // Closing the only descriptor releases the lock.
        ::close(fd_);
        fd_ = -1;
    }
    m_.unlock();
}

}  // namespace plataforma
