// Stand-ins for the layout engine, the raster renderer and the PDF writer,
// which live in printing/layout and printing/raster; this file is replaced
// by the connection to them. The stand-in engine knows two markups:
// "[name]" prints a variable and "{tag}" the text of the document's first
// <tag> element; it renders every job as a blank 576-dot-wide bitmap
// followed by a full cut.
#include "printing/leitor_bmp.h"
#include "printing/motor_layout.h"
#include "printing/pdf_recibo.h"

#include <algorithm>
#include <cstring>

namespace {

// Appends the low 16 bits little-endian, as BMP fields are stored: le16(s, 0x1234) pushes 0x34,
// then 0x12.
void le16(std::string& s, std::uint32_t v) {
    s.push_back(static_cast<char>(v & 0xFF));
    s.push_back(static_cast<char>((v >> 8) & 0xFF));
}
// Four bytes little-endian, the low half first.
void le32(std::string& s, std::uint32_t v) {
    le16(s, v & 0xFFFF);
    le16(s, v >> 16);
}

// A complete 1-bit BMP whose pixel bits are all 1, which is palette index 1 (white). The 14-byte
// file header, the 40-byte info header and the two palette entries add up to the 62-byte pixel
// offset. Rows are padded to a multiple of 4 bytes: 576 dots give (576 + 31) / 32 * 4 = 72 bytes.
std::string bmp_branco(std::uint32_t largura, std::uint32_t altura) {
    const std::uint32_t passo = (largura + 31) / 32 * 4;
    std::string s = "BM";
    // File size field: the header plus every padded row.
    le32(s, 62 + passo * altura);
    le32(s, 0);
    le32(s, 62);
    le32(s, 40);
    le32(s, largura);
    le32(s, altura);
    le16(s, 1);
    le16(s, 1);
    le32(s, 0);
    le32(s, passo * altura);
    le32(s, 2835);
    le32(s, 2835);
    // Colours-used field: the two palette entries.
    le32(s, 2);
    le32(s, 0);
    le32(s, 0);           // palette: index 0 black
    le32(s, 0x00FFFFFF);  // index 1 white
    s.append(passo * altura, static_cast<char>(0xFF));
    return s;
}

// Text between the first exact "<tag>" and the next '<' after it; empty when there is no document
// or no such tag, so an opening tag with attributes never matches. Example: dNumDoc in
// "<dNumDoc>12</dNumDoc>" gives "12". With no later '<', the rest of the document is returned.
std::string valor_documento(const std::optional<std::string>& documento, const std::string& tag) {
    if (!documento) return {};
    const std::string abre = "<" + tag + ">";
    const std::size_t i = documento->find(abre);
    if (i == std::string::npos) return {};
    const std::size_t inicio = i + abre.size();
    const std::size_t fim = documento->find('<', inicio);
    return documento->substr(inicio, fim == std::string::npos ? std::string::npos : fim - inicio);
}

class MotorProvisorio : public MotorLayout {
public:
    std::vector<unsigned char> interpreta(std::string_view layout, const std::optional<std::string>& documento,
                                          const std::vector<VariavelLayout>& variaveis, const std::string&) override {
        // Output starts with ESC @ and ends with GS V 0, the ESC/POS initialise and cut commands.
        std::string s = "\x1b@";
        for (std::size_t i = 0; i < layout.size(); ++i) {
            const char c = layout[i];
            // Only '[' and '{' open a markup. An opener with no closer later in the layout is
            // copied as plain text, like every other character: "a[x]b" with x = "1" gives "a1b",
            // while "a[x" stays "a[x".
            const char fecha = c == '[' ? ']' : c == '{' ? '}' : 0;
            const std::size_t f = fecha ? layout.find(fecha, i) : std::string_view::npos;
            if (f == std::string_view::npos) {
                s.push_back(c);
                continue;
            }
            const std::string nome(layout.substr(i + 1, f - i - 1));
            if (c == '{') {
                s += valor_documento(documento, nome);
            } else {
                // The first variable with the name wins and an unknown name prints nothing; values
                // are appended byte for byte.
                auto v = std::find_if(variaveis.begin(), variaveis.end(), [&](const VariavelLayout& x) { return x.nome == nome; });
                if (v != variaveis.end()) s += v->valor;
            }
            // Resumes after the closer. Because the name runs to the first closer, markups do not
            // nest.
            i = f;
        }
        s += "\x1dV";
        s.push_back('\0');
        return {s.begin(), s.end()};
    }

    void renderiza(TrabalhoImpressao& t) override {
        // Height is 24 dots per newline in the output, at least one line: three newlines give a
        // 576 × 72 image.
        const auto linhas = static_cast<std::uint32_t>(std::count(t.saida.begin(), t.saida.end(), '\n'));
        t.imagemBmp = bmp_branco(576, 24 * std::max<std::uint32_t>(linhas, 1));
        // The command list is the whole BMP behind a "<bmp>" prefix, followed by a cut marker.
        t.comandos = {"<bmp>" + t.imagemBmp, "<cutter>"};
    }

    std::string layoutEmbutido(TipoLayout tipo) override {
        switch (tipo) {
            // These templates use the same two markups as interpreta: {tag} reads the document and
            // [name] reads a variable.
            case TipoLayout::DE: return "{dNomEmi}\nRUC {dRucEm}-{dDVEmi}\nDE {dNumDoc}\n[msgVia]\n[msgPromocional]\n";
            case TipoLayout::NFSE: return "NFS-e\n";
            case TipoLayout::CFE: return "CF-e [msgPromocional]\n";
        }
        return {};
    }
};

// Little-endian 32-bit read; the caller must have checked that four bytes lie at p.
std::uint32_t le32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

std::shared_ptr<MotorLayout> motor_layout_padrao() { return std::make_shared<MotorProvisorio>(); }

std::optional<CabecalhoBmp> le_cabecalho_bmp(const unsigned char* dados, std::size_t tamanho) {
    // No field past byte 30 is read, so 30 bytes suffice; anything shorter, or without the "BM"
    // signature, is rejected.
    if (dados == nullptr || tamanho < 30 || dados[0] != 'B' || dados[1] != 'M') return std::nullopt;
    CabecalhoBmp c;
    c.inicioPixels = le32(dados + 10);
    c.largura = static_cast<std::int32_t>(le32(dados + 18));
    c.altura = static_cast<std::int32_t>(le32(dados + 22));
    c.bitsPorPixel = static_cast<std::uint16_t>(dados[28] | dados[29] << 8);
    // Rejects a zero or negative width, a negative (top-down) height, zero bits per pixel and a
    // pixel offset past the end. A height of 0 passes and gives an empty picture.
    if (c.largura <= 0 || c.largura > 65535 || c.altura < 0 || c.altura > 1000000 || c.bitsPorPixel == 0 ||
        c.inicioPixels > tamanho)
        return std::nullopt;
    // Example: 100 dots at 1 bit give (100 + 31) / 32 * 4 = 16 bytes per stored row.
    c.passoLinha = (static_cast<std::uint32_t>(c.largura) * c.bitsPorPixel + 31) / 32 * 4;
    return c;
}

// A one-page PDF holding the BMP as a 1-bit DeviceGray image, one PDF unit per dot. The palette is
// not read: a set bit becomes gray 1 (white), which matches BMPs written with entry 1 white.
std::optional<std::string> pdf_do_bmp(const unsigned char* bmp, std::size_t tamanho) {
    std::optional<CabecalhoBmp> c = le_cabecalho_bmp(bmp, tamanho);
    if (!c || c->bitsPorPixel != 1) return std::nullopt;
    const auto w = static_cast<std::uint32_t>(c->largura);
    const auto h = static_cast<std::uint32_t>(c->altura);
    // PDF image rows are packed to whole bytes with no 4-byte padding: 100 dots need 13 bytes,
    // against 16 in the BMP.
    const std::uint32_t porLinha = (w + 7) / 8;
    std::string imagem;
    imagem.reserve(std::size_t{porLinha} * h);
    for (std::uint32_t r = 0; r < h; ++r) {
        // PDF rows go top first and the BMP stores them bottom-up, so row r reads stored row h - 1
        // - r. Bytes beyond the buffer become 0xFF, which is white.
        const std::size_t inicio = c->inicioPixels + std::size_t{h - 1 - r} * c->passoLinha;
        for (std::uint32_t b = 0; b < porLinha; ++b)
            imagem.push_back(inicio + b < tamanho ? static_cast<char>(bmp[inicio + b]) : '\xFF');
    }
    std::string pdf = "%PDF-1.4\n";
    std::vector<std::size_t> posicoes;
    // Objects are numbered 1, 2, … in the order they are added, matching the references 2 0 R to 5
    // 0 R inside them. Each start offset is kept for the xref table.
    auto objeto = [&](const std::string& corpo) {
        posicoes.push_back(pdf.size());
        pdf += std::to_string(posicoes.size()) + " 0 obj\n" + corpo + "\nendobj\n";
    };
    const std::string dim = std::to_string(w) + " " + std::to_string(h);
    objeto("<</Type/Catalog/Pages 2 0 R>>");
    objeto("<</Type/Pages/Kids[3 0 R]/Count 1>>");
    objeto("<</Type/Page/Parent 2 0 R/MediaBox[0 0 " + dim + "]/Resources<</XObject<</Im0 4 0 R>>>>/Contents 5 0 R>>");
    objeto("<</Type/XObject/Subtype/Image/Width " + std::to_string(w) + "/Height " + std::to_string(h) +
           "/ColorSpace/DeviceGray/BitsPerComponent 1/Length " + std::to_string(imagem.size()) + ">>\nstream\n" +
           imagem + "\nendstream");
    const std::string desenho = "q " + std::to_string(w) + " 0 0 " + std::to_string(h) + " 0 0 cm /Im0 Do Q";
    objeto("<</Length " + std::to_string(desenho.size()) + ">>\nstream\n" + desenho + "\nendstream");
    // The xref lists object 0 as the free head, then each object's byte offset in 10 digits. Every
    // entry is exactly 20 bytes, including the trailing space and newline.
    const std::size_t xref = pdf.size();
    pdf += "xref\n0 " + std::to_string(posicoes.size() + 1) + "\n0000000000 65535 f \n";
    for (std::size_t p : posicoes) {
        char linha[32];
        std::snprintf(linha, sizeof linha, "%010zu 00000 n \n", p);
        pdf += linha;
    }
    pdf += "trailer\n<</Size " + std::to_string(posicoes.size() + 1) + "/Root 1 0 R>>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    return pdf;
}
