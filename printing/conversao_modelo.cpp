#include "printing/conversao_modelo.h"

#include <algorithm>
#include <cstdint>

namespace {

constexpr unsigned char DLE = 0x10, ESC = 0x1B, FS = 0x1C, GS = 0x1D, LF = 0x0A;

// What follows a command's fixed bytes, read from its parameters.
enum class Dados : std::uint8_t {
    NENHUM,
    IMAGEM,  // ESC * m nL nH: 3 x (nL + 256 x nH) bytes
    BLOCO,   // GS ( fn pL pH: pL + 256 x pH bytes
    BARRAS,  // GS k m n: n bytes, two at least
};

struct RegraComando {
    unsigned char prefixo;
    unsigned char codigo;
    std::uint8_t fixos;  // prefix and command byte included
    Dados dados = Dados::NENHUM;
    unsigned extra = 0;  // known only to rewrites that ask for it
};

constexpr RegraComando COMANDOS[] = {
    {ESC, 0x0C, 2},  // print page
    {ESC, '2', 2},   // default line spacing
    {ESC, '@', 2},   // initialise
    {ESC, 'L', 2},   // page mode
    {ESC, 'S', 2},   // standard mode
    {ESC, '!', 3},   {ESC, '3', 3}, {ESC, 'E', 3}, {ESC, 'a', 3}, {ESC, 'e', 3},
    {ESC, 'd', 3, Dados::NENHUM, ESCPOS_ESC_d},
    {ESC, 'J', 3, Dados::NENHUM, ESCPOS_ESC_J},
    {ESC, '*', 5, Dados::IMAGEM},
    {ESC, 'W', 10},  // page area: eight parameters
    {ESC, '\\', 4},
    {ESC, 'p', 5},   // drawer pulse
    {GS, '(', 5, Dados::BLOCO},
    {GS, 'H', 3},    {GS, 'h', 3},  {GS, 'w', 3},
    {GS, 'k', 4, Dados::BARRAS},
    {GS, 'V', 3},    // cut
    {FS, '(', 7},    // FS ( C pL pH fn m
};

}  // namespace

PassoEscPos le_passo_escpos(const unsigned char* d, std::size_t n, std::size_t i, unsigned extras) {
    const unsigned char b = d[i];
    if (b == DLE) return {PassoEscPos::Tipo::DLE, 0, 0, n - i};
    if ((b != ESC && b != FS && b != GS) || i + 1 >= n) return {PassoEscPos::Tipo::TEXTO, 0, b, 1};
    const unsigned char c = d[i + 1];
    const auto byte = [&](std::size_t k) -> std::size_t { return i + k < n ? d[i + k] : 0; };
    for (const RegraComando& r : COMANDOS) {
        if (r.prefixo != b || r.codigo != c || (r.extra != 0 && (extras & r.extra) == 0)) continue;
        std::size_t total = r.fixos;
        switch (r.dados) {
            case Dados::NENHUM: break;
            case Dados::IMAGEM: total += 3 * (byte(3) + 256 * byte(4)); break;
            case Dados::BLOCO: total += byte(3) + 256 * byte(4); break;
            case Dados::BARRAS: total += std::max<std::size_t>(byte(3), 2); break;
        }
        return {PassoEscPos::Tipo::COMANDO, b, c, std::min(total, n - i)};
    }
    return {PassoEscPos::Tipo::DESCONHECIDO, b, c, 2};
}

namespace {

enum class Modelo { OUTRO, I9, TM, MP4200 };

Modelo modelo_de(std::string_view m) {
    if (m == "_i9") return Modelo::I9;
    if (m == "_TM-T20X" || m == "_TM-T88VII") return Modelo::TM;
    if (m == "_MP-4200 TH") return Modelo::MP4200;
    return Modelo::OUTRO;
}

std::vector<unsigned char> reescreve(const unsigned char* d, std::size_t n, Modelo m) {
    std::vector<unsigned char> saida;
    // A cut grows from 3 to at most 8 bytes; nothing else grows.
    saida.reserve(n + n / 3 * 5 + 8);
    // ESC d n (feed n lines) is the layout's own command: it passes whole
    // rather than printing "d" and a stray byte.
    const unsigned extras = ESCPOS_ESC_d | (m == Modelo::TM ? ESCPOS_ESC_J : 0);
    for (std::size_t i = 0; i < n;) {
        const PassoEscPos p = le_passo_escpos(d, n, i, extras);
        switch (p.tipo) {
            case PassoEscPos::Tipo::TEXTO: saida.push_back(d[i]); break;
            case PassoEscPos::Tipo::DLE: saida.insert(saida.end(), d + i + 1, d + n); break;
            case PassoEscPos::Tipo::DESCONHECIDO: saida.push_back(p.codigo); break;
            case PassoEscPos::Tipo::COMANDO:
                if (p.prefixo == FS) break;  // FS ( is dropped whole
                if (p.prefixo == GS && p.codigo == 'V') {
                    if (m == Modelo::I9) {
                        saida.insert(saida.end(), {GS, 'V', 'A', 0});
                        break;
                    }
                    saida.insert(saida.end(), m == Modelo::TM ? 5 : 2, LF);
                }
                saida.insert(saida.end(), d + i, d + i + p.tamanho);
                break;
        }
        i += p.tamanho;
    }
    return saida;
}

}  // namespace

std::vector<unsigned char> converteDadosConformeModeloImpressora(const unsigned char* dados, std::size_t tamanho,
                                                                 std::string_view modelo) {
    if (dados == nullptr || tamanho == 0) return {};
    const Modelo m = modelo_de(modelo);
    if (m == Modelo::OUTRO) return {dados, dados + tamanho};
    return reescreve(dados, tamanho, m);
}
