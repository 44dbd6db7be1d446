// A serial printer behind a pseudo-terminal that takes the first `limite`
// bytes it is sent and then closes its side of the terminal, as a printer
// switched off or unplugged in the middle of a job: from then on every
// write on the port fails.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

namespace apoio {

class ImpressoraPtyQueFecha {
public:
    explicit ImpressoraPtyQueFecha(std::size_t limite) : limite_(limite) {
        char nome[128] = {};
        termios cru{};
        ::cfmakeraw(&cru);
        if (::openpty(&mestre_, &escravo_, nome, &cru, nullptr) != 0) throw std::runtime_error("openpty failed");
        // A program the test runs must not hold the printer's side open.
        ::fcntl(mestre_, F_SETFD, FD_CLOEXEC);
        ::fcntl(escravo_, F_SETFD, FD_CLOEXEC);
        porta_ = std::string(nome).substr(5);  // behind "/dev/"
        thread_ = std::thread([this] { atende(); });
    }
    ~ImpressoraPtyQueFecha() {
        fim_ = true;
        thread_.join();
        if (mestre_ >= 0) ::close(mestre_);
        ::close(escravo_);
    }
    ImpressoraPtyQueFecha(const ImpressoraPtyQueFecha&) = delete;
    ImpressoraPtyQueFecha& operator=(const ImpressoraPtyQueFecha&) = delete;

    // The port name relative to /dev ("pts/N").
    std::string porta() const { return porta_; }
    // Waits until the printer closed its side: the bytes it took.
    std::optional<std::string> aguardaFechar(std::chrono::milliseconds limite = std::chrono::seconds(30)) {
        std::unique_lock<std::mutex> t(m_);
        if (!fechou_.wait_for(t, limite, [this] { return fechada_; })) return std::nullopt;
        return recebidos_;
    }

private:
    void atende() {
        while (!fim_) {
            pollfd p{mestre_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            char buf[4096];
            std::lock_guard<std::mutex> t(m_);
            const ssize_t n = ::read(mestre_, buf, std::min(sizeof buf, limite_ - recebidos_.size()));
            if (n > 0) recebidos_.append(buf, static_cast<std::size_t>(n));
            if (recebidos_.size() < limite_) continue;
            // Closing the terminal's printer side hangs the port up.
            ::close(mestre_);
            mestre_ = -1;
            fechada_ = true;
            fechou_.notify_all();
            return;
        }
    }

    const std::size_t limite_;
    int mestre_ = -1;
    int escravo_ = -1;
    std::string porta_;
    std::atomic<bool> fim_{false};
    std::mutex m_;
    std::condition_variable fechou_;
    bool fechada_ = false;  // under m_
    std::string recebidos_;  // under m_
    std::thread thread_;
};

}  // namespace apoio
