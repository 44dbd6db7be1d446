// The elements of the layout markup: what each writes into the output.
#include "core/arquivos.h"
#include "core/decimal.h"
#include "core/texto.h"
#include "printing/layout/layout.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace {

// Numeric attribute: atoi of the value, or the default when absent.
int numero(const LayoutNode& no, std::string_view nome, int padrao) {
    const std::string* v = no.pegaAtributo(nome);
    // The default applies only when the attribute is absent; a present value, even an empty one,
    // goes through converte_atoi.
    return v ? converte_atoi(*v) : padrao;
}

// Keeps the low eight bits, so 300 becomes 44 and -1 becomes 255; every numeric attribute written
// as a command byte passes through here.
char byte(int v) { return static_cast<char>(v & 0xFF); }

// Fixed commands: element names and their bytes.
struct ComandoFixo {
    std::string_view nome;
    std::string_view bytes;
};
// Entries holding a zero byte are built with an explicit length, since a string_view made from a
// bare literal stops at its first NUL; "ignorefeed" matches and writes nothing, which still counts
// as handled.
constexpr ComandoFixo COMANDOS_FIXOS[] = {
    {"reset", "\x1B\x40"},
    {"center", "\x1B\x61\x01"},
    {"left", std::string_view("\x1B\x61\x00", 3)},
    {"fontmd", std::string_view("\x1B\x21\x00", 3)},
    {"fontbig", "\x1B\x21\x10"},
    {"fontlg", "\x1B\x21\x10"},
    {"fontwlg", "\x1B\x21\x20"},
    {"fontxlg", "\x1B\x21\x30"},
    {"fontsmall", "\x1B\x21\x01"},
    {"fontsm", "\x1B\x21\x01"},
    {"fontnormal", std::string_view("\x1B\x45\x00", 3)},
    {"fontbold", "\x1B\x45\x01"},
    {"codeUTF8", std::string_view("\x1C\x28\x43\x02\x00\x30\x02", 7)},
    {"pagemodehorizontal", "\x1B\x4C"},
    {"endpagemodehorizontal", "\x1B\x0C"},
    {"pagemodenormal", "\x1B\x53"},
    {"linespacing0", "\x1B\x33\x12"},
    {"linespacing1", "\x1B\x33\x2A"},
    {"linespacingdefault", "\x1B\x32"},
    {"ignorefeed", ""},
};

// Two-digit IBGE codes of the Brazilian federative units.
struct Uf {
    int codigo;
    const char* sigla;
};
constexpr Uf UFS[] = {{11, "RO"}, {12, "AC"}, {13, "AM"}, {14, "RR"}, {15, "PA"}, {16, "AP"}, {17, "TO"},
                      {21, "MA"}, {22, "PI"}, {23, "CE"}, {24, "RN"}, {25, "PB"}, {26, "PE"}, {27, "AL"},
                      {28, "SE"}, {29, "BA"}, {31, "MG"}, {32, "ES"}, {33, "RJ"}, {35, "SP"}, {41, "PR"},
                      {42, "SC"}, {43, "RS"}, {50, "MS"}, {51, "MT"}, {52, "GO"}, {53, "DF"}};

}  // namespace

// Dispatches on the element name; a name that none of these checks accepts writes nothing and its
// content is never interpreted.
void ContextLayout::processaTag(const LayoutNode& no, const NoXmlSimples* dados) {
    const std::string& nome = no.nome();
    if (nome == "pValue") return elementoPValue(no, dados);
    if (nome == "align") return elementoAlign(no, dados);
    if (nome == "header") return elementoHeader(no, dados);
    if (nome == "for") return elementoFor(no, dados);
    if (nome == "if") return elementoIf(no, dados);
    if (nome == "np") {
        // The content still runs, so variables change and columns advance, but insere drops every
        // byte while semImpressao_ is nonzero; child contexts write to their own buffers, and
        // copying those back also goes through insere.
        semImpressao_ = 1;
        if (no.conteudo()) interpreta(*no.conteudo(), dados);
        semImpressao_ = 0;
        return;
    }
    if (nome == "uf") return elementoUf(no, dados);
    if (nome == "var") return elementoVar(no, dados);
    if (nome == "replace") return elementoReplace(no, dados);
    if (elementoFixo(no)) return;
    if (nome == "sameline") return elementoSameline(no, dados);
    if (nome == "hex") return elementoHex(no);
    if (nome == "code128") return elementoCode128(no, dados);
    if (nome == "qrcode") return elementoQrcode(no, dados, false);
    if (nome == "qrcodemini") return elementoQrcode(no, dados, true);
    // Any other name: nothing, its content skipped.
}

// Table names are matched first; the parameterized commands then build their bytes from
// attributes, each value cut to one byte. Returns false for any other name so processaTag can go
// on. Example: feed with lines="3" writes the three bytes 0x1B, 0x64, 0x03.
bool ContextLayout::elementoFixo(const LayoutNode& no) {
    const std::string& nome = no.nome();
    for (const ComandoFixo& c : COMANDOS_FIXOS) {
        if (c.nome == nome) {
            insere(c.bytes);
            return true;
        }
    }
    std::string b;
    if (nome == "feed" || nome == "reversefeed") {
        b = {'\x1B', nome == "feed" ? '\x64' : '\x65', byte(numero(no, "lines", 0))};
    } else if (nome == "cutter") {
        const std::string* corte = no.pegaAtributo("cut");
        // Only the exact value "half" selects the 0x01 byte; any other or missing value gives the
        // zero byte.
        b = {'\x1D', '\x56', (corte && *corte == "half") ? '\x01' : '\x00'};
    } else if (nome == "drawer") {
        // Missing attributes fall back to 0, 10 and 5.
        b = {'\x1B', '\x70', byte(numero(no, "pin", 0)), byte(numero(no, "t1", 10)), byte(numero(no, "t2", 5))};
    } else if (nome == "pagemodesetarea") {
        b = {'\x1B', '\x57'};
        // The eight bytes follow this fixed attribute order; a missing one is written as zero.
        for (const char* a : {"xl", "xh", "yl", "yh", "dxl", "dxh", "dyl", "dyh"}) b.push_back(byte(numero(no, a, 0)));
    } else if (nome == "pagemodesize") {
        b = {'\x1B', '\x5C', byte(numero(no, "horizontal", 0)), byte(numero(no, "vertical", 0))};
    } else {
        return false;
    }
    insere(b);
    return true;
}

// The content names the value: a variable found through the context chain unless it begins with
// '/', else a lookup in the data node. "index" skips leading bytes, "size" caps the count and
// "decimals" reformats the value as a number.
void ContextLayout::elementoPValue(const LayoutNode& no, const NoXmlSimples* dados) {
    const std::string conteudo = no.conteudo().value_or(std::string());
    std::optional<std::string> valor;
    bool bruto = false;
    if (conteudo.empty() || conteudo[0] != '/') {
        if (const LayoutVariable* v = buscaVariavel(conteudo)) {
            if (v->valor()) {
                valor = v->formata(std::nullopt);
                // MEM variables hold raw bytes, so later they bypass text wrapping.
                bruto = v->tipo() == LayoutVariable::MEM;
            }
        }
    }
    // A variable that exists but holds no value also falls through to the data.
    if (!valor && dados != nullptr) valor = dados->pegaValor(conteudo);
    if (!valor) return;
    std::size_t tamanho = valor->size();
    // index is clamped to 0..length; the 1 << 30 cap keeps the length within int. Example: value
    // "ABCDEF", index 2, size 3 prints "CDE".
    const int indice = std::clamp(numero(no, "index", 0), 0, static_cast<int>(std::min<std::size_t>(tamanho, 1u << 30)));
    const std::size_t inicio = static_cast<std::size_t>(indice);
    tamanho -= inicio;
    // A negative size counts as 0, and size can only shorten what index left.
    if (const std::string* s = no.pegaAtributo("size")) tamanho = std::min<std::size_t>(tamanho, static_cast<std::size_t>(std::max(0, converte_atoi(*s))));
    const int decimais = numero(no, "decimals", 0);
    if (decimais > 0) {
        // The formatted number replaces the value; "index" still skips its
        // first bytes, inside the text.
        valor = DecimalGrande(*valor).formata(decimais, '.', ',');
        // The length is recomputed from the formatted text, so any "size" limit is dropped here.
        tamanho = valor->size() - std::min(inicio, valor->size());
    }
    if (tamanho == 0) return;
    // Raw bytes go straight to insere with no wrapping and no column accounting.
    if (bruto) {
        insere(valor->data(), std::min(tamanho, valor->size()));
        return;
    }
    // The 1 makes escreveTexto split an overlong word at the line edge instead of moving it to a
    // new line; imprimeTexto also stops at the first '<'.
    imprimeTexto(std::string_view(*valor).substr(std::min(inicio, valor->size()), tamanho), 1);
}

void ContextLayout::elementoAlign(const LayoutNode& no, const NoXmlSimples* dados) {
    ContextLayout filho(this);
    if (no.conteudo()) filho.interpreta(*no.conteudo(), dados);
    int linhaLargura = numero(no, "line", static_cast<int>(colunas_));
    // A zero or negative line width falls back to the context width, at least 1, so the modulo
    // below never divides by zero.
    if (linhaLargura <= 0) linhaLargura = static_cast<int>(std::max<std::uint32_t>(colunas_, 1));
    const int direita = numero(no, "right", 0);
    const int esquerda = numero(no, "left", 0);
    long long p = 0;
    if (esquerda != 0)
        p = static_cast<long long>(esquerda) - static_cast<long long>(coluna_ % static_cast<std::uint32_t>(linhaLargura));
    else if (direita != 0)
        p = static_cast<long long>(direita) - static_cast<long long>(filho.coluna_ % static_cast<std::uint32_t>(linhaLargura));
    // The column is taken from the child and then advanced by the padding, since the spaces are
    // written before the child's bytes.
    coluna_ = filho.coluna_;
    if (p > 0) {
        insere(std::string(static_cast<std::size_t>(p), ' '));
        coluna_ += static_cast<std::uint32_t>(p);
    }
    insere(filho.saida_);
}

// Interprets the content once for each matching data node, with that node as the data. The first
// node comes from pegaNo on "all"; each next one is asked of the node after it by local name, so
// the loop stops when there is no next node or busca yields none.
void ContextLayout::elementoFor(const LayoutNode& no, const NoXmlSimples* dados) {
    const std::string* todos = no.pegaAtributo("all");
    if (todos == nullptr || dados == nullptr) return;
    const NoXmlSimples* el = dados->pegaNo(*todos);
    while (el != nullptr) {
        if (no.conteudo()) interpreta(*no.conteudo(), el);
        std::string_view nome = el->nome();
        std::size_t dois = nome.find(':');
        // Any prefix up to ':' is dropped: "nfe:det" searches for "det".
        if (dois != std::string_view::npos) nome.remove_prefix(dois + 1);
        el = el->proximo() != nullptr ? el->proximo()->busca(nome) : nullptr;
    }
}

// Attributes are read in order; "var" sets the operand for the tests after it, so a test before
// any var sees no operand. Any true test makes the result true. With no test at all, the content
// is written when the operand is present and non-empty. Example: var="/x" equal="1" equal="2"
// writes for x of 1 or 2, since duplicate attributes are all kept.
void ContextLayout::elementoIf(const LayoutNode& no, const NoXmlSimples* dados) {
    enum { NENHUMA, VERDADEIRA, FALSA } estado = NENHUMA;
    std::optional<std::string> operando;
    for (const auto& [nome, valor] : no.atributos()) {
        bool condicao;
        if (nome == "var") {
            operando = valorNomeado(valor, dados);
            continue;
        } else if (nome == "exist") {
            // exist="0" holds when the operand is absent; any other exist value needs a present,
            // non-empty operand.
            condicao = converte_atoi(valor) == 0 ? !operando.has_value() : (operando && !operando->empty());
        } else if (nome == "equal") {
            condicao = operando && *operando == valor;
        } else if (nome == "nequal") {
            condicao = operando && *operando != valor;
        } else if (nome == "less") {
            // less and greater compare the atof values, so non-numeric text counts as 0.
            condicao = operando && std::atof(operando->c_str()) < std::atof(valor.c_str());
        } else if (nome == "greater") {
            condicao = operando && std::atof(operando->c_str()) > std::atof(valor.c_str());
        } else {
            // Unknown attributes are ignored.
            continue;
        }
        if (condicao)
            estado = VERDADEIRA;
        else if (estado == NENHUMA)
            estado = FALSA;
    }
    const bool escreve = estado == NENHUMA ? (operando && !operando->empty()) : estado == VERDADEIRA;
    if (escreve && no.conteudo()) interpreta(*no.conteudo(), dados);
}

// The content is rendered in a child; only an output of exactly two bytes is looked up. Example:
// "35" writes "SP"; a code not in UFS writes nothing.
void ContextLayout::elementoUf(const LayoutNode& no, const NoXmlSimples* dados) {
    ContextLayout filho(this);
    if (no.conteudo()) filho.interpreta(*no.conteudo(), dados);
    if (filho.saida_.size() != 2) return;
    const int codigo = converte_atoi(filho.saida_);
    for (const Uf& uf : UFS)
        if (uf.codigo == codigo) insere(uf.sigla, 2);
}

// The content, rendered in a child and never written out, is the operand; empty output means no
// operand. A name not found anywhere in the context chain creates the variable in this context;
// one found in an ancestor is changed there.
void ContextLayout::elementoVar(const LayoutNode& no, const NoXmlSimples* dados) {
    ContextLayout filho(this);
    if (no.conteudo()) filho.interpreta(*no.conteudo(), dados);
    std::optional<std::string> operando;
    if (!filho.saida_.empty()) operando = filho.saida_;
    const std::string* nome = no.pegaAtributo("name");
    const std::string* op = no.pegaAtributo("op");
    // Without name and op nothing happens, not even creation.
    if (nome == nullptr || op == nullptr) return;
    LayoutVariable* v = buscaVariavelMutavel(*nome);
    if (v == nullptr) {
        variaveis_.push_back(std::make_unique<LayoutVariable>(*nome));
        v = variaveis_.back().get();
    }
    // type, when given, resets the type on every use; an unrecognized value selects TEXTO.
    if (const std::string* tipo = no.pegaAtributo("type")) {
        if (*tipo == "int" || *tipo == "INT")
            v->defineTipo(LayoutVariable::INTEIRO);
        else if (*tipo == "float" || *tipo == "FLOAT")
            v->defineTipo(LayoutVariable::DECIMAL);
        else if (*tipo == "mem" || *tipo == "MEM")
            v->defineTipo(LayoutVariable::MEM);
        else
            v->defineTipo(LayoutVariable::TEXTO);
    }
    if (*op == "set") {
        // set with no operand clears the value; add and sub do nothing without one.
        v->define(operando);
    } else if (*op == "add") {
        if (operando) v->soma(*operando);
    } else if (*op == "sub") {
        if (operando) v->subtrai(*operando);
    } else if (*op == "print") {
        // print passes the operand to formata as the format, which only integer and decimal
        // variables use.
        imprimeTexto(v->formata(operando), 1);
    }
}

// The content is rendered with a 10000-column child so wrapping does not split it, the replacement
// is applied, and the result is interpreted again in this context, so markup in it or in "to"
// runs. A missing or empty "from" leaves the text as is; a missing "to" deletes each match.
void ContextLayout::elementoReplace(const LayoutNode& no, const NoXmlSimples* dados) {
    ContextLayout filho(this);
    filho.colunas_ = 10000;
    if (no.conteudo()) filho.interpreta(*no.conteudo(), dados);
    std::string texto = filho.saida_;
    if (texto.empty()) return;
    const std::string* de = no.pegaAtributo("from");
    const std::string* para = no.pegaAtributo("to");
    if (de != nullptr && !de->empty()) {
        const std::string novo = para ? *para : std::string();
        // Each search goes on after the last replacement, so a "to" that
        // holds "from" cannot loop.
        std::string resultado;
        std::size_t pos = 0;
        // Example: from "a", to "aa" on "banana" gives "baanaanaa".
        for (std::size_t p; (p = texto.find(*de, pos)) != std::string::npos; pos = p + de->size()) {
            resultado.append(texto, pos, p - pos);
            resultado += novo;
        }
        resultado.append(texto, pos, std::string::npos);
        texto = std::move(resultado);
    }
    interpreta(texto, dados);
}

// Tries the content in a child from the current position; if it stays on the starting visual line,
// or ends exactly at the start of the next one, it is adopted. Otherwise the line is ended and the
// content rendered again from column 0, so changes it makes to variables of enclosing contexts
// happen twice. Example: 48 columns, column 40: twelve characters end at 52 and move; eight end at
// 48 and stay.
void ContextLayout::elementoSameline(const LayoutNode& no, const NoXmlSimples* dados) {
    // Visual line: linha_ plus the full lines that coluna_ has wrapped past.
    const std::uint32_t l0 = linha_ + coluna_ / colunas_;
    ContextLayout a(this);
    if (no.conteudo()) a.interpreta(*no.conteudo(), dados);
    const std::uint32_t l1 = a.linha_ + a.coluna_ / a.colunas_;
    const std::uint32_t r = a.coluna_ % a.colunas_;
    if ((l1 == l0 || r == 0) && l1 <= l0 + 1) {
        adota(a);
        return;
    }
    fimDeLinha(true);
    // Records where the new line starts in the output.
    iniciosLinha_.push_back(tamanhoSaida());
    ContextLayout b(this);
    if (no.conteudo()) b.interpreta(*no.conteudo(), dados);
    adota(b);
}

// Reads the content two characters at a time as hex bytes; a trailing odd character is ignored. A
// pair whose first character is not a hex digit repeats the previous byte, starting from 0, and
// sscanf stops at the first non-hex character, so "1z" gives 0x01. Example: "1Bzz41" gives 0x1B,
// 0x1B, 0x41.
void ContextLayout::elementoHex(const LayoutNode& no) {
    if (!no.conteudo()) return;
    const std::string& t = *no.conteudo();
    std::string bytes;
    unsigned anterior = 0;
    for (std::size_t i = 0; i + 1 < t.size(); i += 2) {
        const char par[3] = {t[i], t[i + 1], 0};
        unsigned v = 0;
        if (std::isxdigit(static_cast<unsigned char>(par[0])) && std::sscanf(par, "%x", &v) == 1) anterior = v & 0xFF;
        bytes.push_back(static_cast<char>(anterior));
    }
    insere(bytes);
}

// The content, rendered in a child, is the barcode data. height, hri and width default to 45, 0
// and 2, the width bytes being sent twice; the set letter is the first character of "set" when it
// is A, B or C, else B.
void ContextLayout::elementoCode128(const LayoutNode& no, const NoXmlSimples* dados) {
    ContextLayout filho(this);
    if (no.conteudo()) filho.interpreta(*no.conteudo(), dados);
    std::string dadosCodigo = filho.saida_;
    std::string b = {'\x1D', '\x68', byte(numero(no, "height", 45)), '\x1D', '\x48', byte(numero(no, "hri", 0))};
    const char largura = byte(numero(no, "width", 2));
    b += {'\x1D', '\x77', largura, '\x1D', '\x77', largura};
    const std::string* conjunto = no.pegaAtributo("set");
    char letra = 'B';
    if (conjunto != nullptr && !conjunto->empty() && ((*conjunto)[0] == 'A' || (*conjunto)[0] == 'B' || (*conjunto)[0] == 'C'))
        letra = (*conjunto)[0];
    if (letra == 'C') {
        std::string pares;
        // Set C packs each pair of digits into one byte, dropping an odd last digit: "123456"
        // becomes 12, 34, 56.
        for (std::size_t i = 0; i + 1 < dadosCodigo.size(); i += 2)
            pares.push_back(byte(converte_atoi(dadosCodigo.substr(i, 2))));
        dadosCodigo = std::move(pares);
    }
    // The count is one byte: longer data is cut.
    if (dadosCodigo.size() > 253) dadosCodigo.resize(253);
    // The count covers the '{' and the set letter as well, hence +2; the 253 cap keeps it within
    // 255.
    b += {'\x1D', '\x6B', '\x49', byte(static_cast<int>(dadosCodigo.size()) + 2), '{', letra};
    b += dadosCodigo;
    insere(b);
}

// The content, rendered in a child, is the code's data, and "size" gives a byte defaulting to 3.
// The mini form is one command with the data length as low then high byte; the full form is four
// command blocks, the third carrying the data behind a length of n + 3, low byte first. Example:
// 300 data bytes give 303, written 0x2F then 0x01.
void ContextLayout::elementoQrcode(const LayoutNode& no, const NoXmlSimples* dados, bool mini) {
    ContextLayout filho(this);
    if (no.conteudo()) filho.interpreta(*no.conteudo(), dados);
    std::string dadosQr = filho.saida_;
    // The length travels in two bytes, with the three bytes of the store
    // function added.
    if (dadosQr.size() > 0xFFFF - 3) dadosQr.resize(0xFFFF - 3);
    const int n = static_cast<int>(dadosQr.size());
    const char modulo = byte(numero(no, "size", 3));
    std::string b;
    if (mini) {
        b = {'\x1D', '\x5A', '\x02', '\x1B', '\x5A', '\x02', '\x03', modulo, byte(n), byte(n >> 8)};
        b += dadosQr;
    } else {
        b = {'\x1D', '\x28', '\x6B', '\x03', '\x00', '\x31', '\x43', modulo};
        b += {'\x1D', '\x28', '\x6B', '\x03', '\x00', '\x31', '\x45', '\x30'};
        b += {'\x1D', '\x28', '\x6B', byte(n + 3), byte((n + 3) >> 8), '\x31', '\x50', '\x30'};
        b += dadosQr;
        b += {'\x1D', '\x28', '\x6B', '\x03', '\x00', '\x31', '\x51', '\x30'};
    }
    insere(b);
}
