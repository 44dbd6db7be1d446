// Figures of the service layer, printed as text (not a test):
//  - one-document emission against the loopback stand-in: the bare HTTPS
//    exchange (ClienteHttpJson alone; as a query goes, and sent once, as
//    requests that carry documents go) and the whole service layer
//    (communication class, request class, reply tree, receipts); CPU per
//    request counts the stand-in's too;
//  - a pending folder of 10,000 documents: counting it and taking the
//    next file, cold and with nothing changed.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "document/configuracao_emissao.h"
#include "documento_falso.h"
#include "kit/base.h"
#include "kit/documento.h"
#include "kit/servico_local.h"
#include "manager/pendentes.h"
#include "service/cliente_http.h"
#include "service/comunicacao.h"

namespace {

using Relogio = std::chrono::steady_clock;

double ms(Relogio::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// CPU time of the process (the stand-in's threads included), ms.
double cpu_ms() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return 1000.0 * static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0;
}

void relata(const char* nome, std::vector<double> amostras, double totalMs, double cpuMs) {
    std::sort(amostras.begin(), amostras.end());
    auto p = [&](double q) { return amostras[static_cast<std::size_t>(q * static_cast<double>(amostras.size() - 1))]; };
    std::printf("%-38s n=%zu  %.0f req/s  p50 %.3f ms  p99 %.3f ms  cpu %.3f ms/req\n", nome, amostras.size(),
                1000.0 * static_cast<double>(amostras.size()) / totalMs, p(0.50), p(0.99),
                cpuMs / static_cast<double>(amostras.size()));
}

template <class F>
void mede(const char* nome, int n, F&& f) {
    for (int i = 0; i < 10; ++i) f();  // warm-up
    std::vector<double> amostras;
    auto inicio = Relogio::now();
    const double cpu = cpu_ms();
    for (int i = 0; i < n; ++i) {
        auto t0 = Relogio::now();
        f();
        amostras.push_back(ms(Relogio::now() - t0));
    }
    relata(nome, std::move(amostras), ms(Relogio::now() - inicio), cpu_ms() - cpu);
}

}  // namespace

int main(int argc, char** argv) {
    const int n = argc > 1 ? std::max(20, std::atoi(argv[1])) : 500;
    kit::RegistroTemporario registro;
    kit::BaseTemporaria base;
    kit::ServicoLocal servico;
    ConfiguracaoEmissao& g = configuracaoGlobal();
    g.defineArquivo("$BASEDIR/zelvaroframework.cfg");
    servico.apontaConfiguracao(g);

    nlohmann::json documento = kit::documento_envio("factura");
    documento["XMLBase64"] = std::string(6000, 'A');  // about the size of a DE's XML in Base64
    const std::string texto = documento.dump();

    for (const bool unico : {false, true}) {
        mede(unico ? "HTTPS exchange, sent once" : "HTTPS exchange", n, [&] {
            ClienteHttpJson c = ClienteHttpJson::prepara(servico.url(kit::CAMINHO_EMISSAO_FW));
            c.defineEnvioUnico(unico);
            std::optional<std::string> resposta;
            std::uint32_t tamanho = 0, codigo = 0;
            c.enviaPost("[" + texto + "]", resposta, tamanho, codigo);
        });
    }
    mede("service layer, one document", n, [&] {
        teste::DocumentoFalso d(texto, DocumentoGeral::TIPO_DE_ENVIO_PY);
        ComunicaZelvaroEmissaoEnvioPY c;
        c.adicionaDocumento(&d);
        c.executa();
        if (c.resultados().size() != 1 || c.resultados()[0]->codigo != 100) std::printf("unexpected result\n");
    });

    // Pending folder of 10,000 documents of about 8 KiB each.
    const std::string pasta = base / "DocPendentes";
    cria_diretorio(pasta);
    for (int i = 0; i < 10000; ++i) {
        std::string conteudo = texto;
        conteudo += std::to_string(i);
        kit::escreve_arquivo(pasta + "/DOC" + std::to_string(i) + ".json", conteudo);
    }
    RepositorioPendentes r;
    auto t0 = Relogio::now();
    r.adicionaDiretorio(pasta, "DocPendentes");
    auto listagem = r.lista();
    const double frio = ms(Relogio::now() - t0);
    t0 = Relogio::now();
    auto listagem2 = r.lista();
    const double igual = ms(Relogio::now() - t0);
    auto d = r.diretorios().front();
    t0 = Relogio::now();
    std::uint32_t cursor = 0;
    auto proximo = d->proximoArquivo(&cursor);
    const double proximoMs = ms(Relogio::now() - t0);
    std::printf("pending folder of %zu documents: count cold %.1f ms, count unchanged %.1f ms, next file %.4f ms (%s)\n",
                listagem.size(), frio, igual, proximoMs, proximo ? proximo->nome().c_str() : "-");
    if (listagem2.size() != listagem.size()) std::printf("unexpected count\n");
    g.limpa();
    g.defineArquivo("");
    return 0;
}
