// The framework starts once per process and a stopped one stays stopped,
// so a test that starts or stops it runs in a process of its own: this
// program again, on that test alone, whatever ran before it here and in
// whatever order the tests are run.
#pragma once

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "kit/kit.h"

namespace teste_api {

// Names the file the process of its own creates once it runs the test.
inline constexpr const char* VAR_PROCESSO_PROPRIO = "ZFW_TESTE_PROCESSO_PROPRIO";

// True in the process of its own: the caller goes on with the test. In
// the calling process, runs the current test there, records a failure
// unless it ran and passed, and returns false.
inline bool em_processo_proprio() {
    const ::testing::TestInfo* teste = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string nome = std::string(teste->test_suite_name()) + "." + teste->name();
    if (const char* marca = std::getenv(VAR_PROCESSO_PROPRIO); marca != nullptr && *marca != '\0') {
        // Proof that the filter picked this test (an empty run passes too).
        kit::escreve_arquivo(marca, nome);
        return true;
    }
    kit::PastaTemporaria pasta;
    const std::string marca = pasta / "rodou";
    const pid_t pid = kit::inicia_este_programa(nome, {{VAR_PROCESSO_PROPRIO, marca}}, false);
    if (pid < 0) {
        ADD_FAILURE() << "could not run " << nome << " in a process of its own";
        return false;
    }
    int estado = 0;
    pid_t fim;
    while ((fim = ::waitpid(pid, &estado, 0)) < 0 && errno == EINTR) {
    }
    EXPECT_EQ(fim, pid);
    EXPECT_TRUE(kit::existe(marca)) << nome << " did not run in its own process";
    EXPECT_TRUE(WIFEXITED(estado) && WEXITSTATUS(estado) == 0)
        << nome << " failed in its own process (output above), status " << estado;
    return false;
}

}  // namespace teste_api
