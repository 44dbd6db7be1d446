// The layout engine: interprets a layout template (plain text with the
// system's own elements) against a document read with XmlSimples and
// writes ESC/POS commands and text with line and column accounting,
// wrapping at `colunas` (64) characters.
#pragma once

#include "core/xml_simples.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// One layout variable: text (0), integer (1), decimal number (2) or raw
// bytes "mem" (3).
class LayoutVariable {
public:
    enum Tipo : std::uint32_t { TEXTO = 0, INTEIRO = 1, DECIMAL = 2, MEM = 3 };

    explicit LayoutVariable(std::string nome) : nome_(std::move(nome)) {}
    // A variable passed by the print manager: text, or raw bytes kept
    // exactly (tamanho is then the byte count).
    static LayoutVariable texto(std::string nome, std::string_view valor);
    static LayoutVariable bytes(std::string nome, std::string_view valor);

    const std::string& nome() const { return nome_; }
    std::uint32_t tipo() const { return tipo_; }
    const std::optional<std::string>& valor() const { return texto_; }
    std::uint32_t tamanho() const { return tamanho_; }
    void defineTipo(std::uint32_t tipo) { tipo_ = tipo; }
    void define(std::optional<std::string> valor);

    // The value as text. A format applies only when it holds exactly one
    // conversion that matches the type (flags, width and precision
    // allowed; never %n, %s or "*"); otherwise the type's default ("%d",
    // "%04.2f") is used. Text and raw bytes ignore the format.
    std::string formata(const std::optional<std::string>& formato) const;
    void soma(const std::string& operando);
    void subtrai(const std::string& operando);

private:
    std::uint32_t tipo_ = TEXTO;
    std::optional<std::string> texto_ = std::string();
    std::uint32_t tamanho_ = 1;
    std::string nome_;
};

// One parsed element: its name, its content (nothing for the form
// without content) and its attributes in the order written.
class LayoutNode {
public:
    static constexpr int PROFUNDIDADE_MAXIMA = 64;

    // Parses the first element of the text; returns the bytes it spans
    // from the start of the text through the element's end, 0 when no
    // element can be read there.
    std::size_t carrega(std::string_view texto) { return carrega(texto, 0); }
    const std::string& nome() const { return nome_; }
    const std::optional<std::string>& conteudo() const { return conteudo_; }
    const std::vector<std::pair<std::string, std::string>>& atributos() const { return atributos_; }
    const std::string* pegaAtributo(std::string_view nome) const;

private:
    std::size_t carrega(std::string_view texto, int profundidade);
    static std::size_t le(std::string_view texto, int profundidade, LayoutNode* no);

    std::string nome_;
    std::optional<std::string> conteudo_;
    std::vector<std::pair<std::string, std::string>> atributos_;
};

class ContextLayout {
public:
    static constexpr std::uint32_t COLUNAS = 64;
    static constexpr const char* LOGOTIPO_PADRAO = "$BASEDIR/logotipo.bmp";

    // A top context (no parent), or a child that starts where its parent
    // stands (line, column, width and logo path copied).
    explicit ContextLayout(ContextLayout* pai = nullptr);
    ~ContextLayout();
    ContextLayout(const ContextLayout&) = delete;
    ContextLayout& operator=(const ContextLayout&) = delete;

    // The document the job prints; its root is the usual data node.
    void carregaDocumento(std::string_view xml);
    const XmlSimples& documento() const { return documento_; }
    // A variable passed in before interpretation; a name already present
    // is not added again.
    void adicionaVariavel(LayoutVariable variavel);
    void defineCaminhoLogotipo(std::string caminho) { caminhoLogotipo_ = std::move(caminho); }
    const std::string& caminhoLogotipo() const { return caminhoLogotipo_; }
    // The template and the document were converted to Latin-1: the
    // renders then ignore the template's UTF-8 selection.
    void defineTextoLatin1(bool latin1) { textoLatin1_ = latin1; }

    // Interprets markup with `dados` as the start of data paths.
    void interpreta(std::string_view texto, const NoXmlSimples* dados);
    // Writes text up to its first "<" with accounting and wrapping;
    // `valor` 1 for values from data, 0 for template text. Returns the
    // bytes used.
    std::size_t imprimeTexto(std::string_view texto, int valor);
    // Appends bytes with no accounting (nothing while semImpressao).
    int insere(const char* bytes, std::size_t quantidade);
    int insere(std::string_view bytes) { return insere(bytes.data(), bytes.size()); }
    const LayoutVariable* buscaVariavel(std::string_view nome) const;
    void processaTag(const LayoutNode& no, const NoXmlSimples* dados);

    // The whole output rendered to a 1-bit BMP (imagemBmp).
    void geraBitmap();
    // The output cut into device commands: "<bmp>" + a BMP, "<cutter>",
    // "<cutterhalf>", "<drawer>".
    void geraBitmapsComandos();
    // Both of the above. When the command list holds one picture, of the
    // output's start, and the rest draws nothing, one render gives both.
    void geraBitmapEComandos();
    // The same, the whole image returned as its BMP bytes (empty when there
    // is none) in a buffer of the thread's receipt store, not kept in
    // imagemBmp.
    std::string geraBitmapEComandosEmTexto();

    const std::string& saida() const { return saida_; }
    std::uint32_t tamanhoSaida() const { return static_cast<std::uint32_t>(saida_.size()); }
    std::uint32_t linha() const { return linha_; }
    std::uint32_t coluna() const { return coluna_; }
    std::uint32_t colunas() const { return colunas_; }
    const std::vector<std::uint32_t>& iniciosLinha() const { return iniciosLinha_; }
    const std::vector<std::string>& comandos() const { return comandos_; }
    // The command list, moved out (the context's list is left empty).
    std::vector<std::string> tomaComandos() { return std::move(comandos_); }
    const std::optional<std::vector<std::uint8_t>>& imagemBmp() const { return imagemBmp_; }
    std::uint32_t getTamanhoBmpImage() const {
        return imagemBmp_ ? static_cast<std::uint32_t>(imagemBmp_->size()) : 0;
    }

private:
    // Text with accounting, "<" included.
    std::size_t escreveTexto(std::string_view texto, int valor);
    void fimDeLinha(bool comByte);
    // geraBitmapEComandos with the whole image into `imagem` when given,
    // else into imagemBmp.
    void renderizaUmaVez(std::string* imagem);
    void adota(const ContextLayout& filho);
    LayoutVariable* buscaVariavelMutavel(std::string_view nome);
    // A variable's text when the name is not a path and it exists with a
    // text, else the path's value from the data node.
    std::optional<std::string> valorNomeado(const std::string& nome, const NoXmlSimples* dados) const;

    void elementoPValue(const LayoutNode& no, const NoXmlSimples* dados);
    void elementoAlign(const LayoutNode& no, const NoXmlSimples* dados);
    void elementoHeader(const LayoutNode& no, const NoXmlSimples* dados);
    void elementoFor(const LayoutNode& no, const NoXmlSimples* dados);
    void elementoIf(const LayoutNode& no, const NoXmlSimples* dados);
    void elementoUf(const LayoutNode& no, const NoXmlSimples* dados);
    void elementoVar(const LayoutNode& no, const NoXmlSimples* dados);
    void elementoReplace(const LayoutNode& no, const NoXmlSimples* dados);
    void elementoSameline(const LayoutNode& no, const NoXmlSimples* dados);
    void elementoHex(const LayoutNode& no);
    void elementoCode128(const LayoutNode& no, const NoXmlSimples* dados);
    void elementoQrcode(const LayoutNode& no, const NoXmlSimples* dados, bool mini);
    bool elementoFixo(const LayoutNode& no);

    ContextLayout* pai_ = nullptr;
    std::uint32_t semImpressao_ = 0;
    XmlSimples documento_;
    std::uint32_t linha_ = 0;
    std::uint32_t coluna_ = 0;
    std::string saida_;
    std::vector<std::unique_ptr<LayoutVariable>> variaveis_;
    std::vector<std::uint32_t> iniciosLinha_{0};
    std::string caminhoLogotipo_ = LOGOTIPO_PADRAO;
    std::optional<std::vector<std::uint8_t>> imagemBmp_;
    std::vector<std::string> comandos_;
    std::uint32_t colunas_ = COLUNAS;
    bool textoLatin1_ = false;
    int profundidade_ = 0;
};

// Logo bands for the "header" element: one ESC * 33 command per 24 rows
// of a 1-bit BMP, from the top, `largura` dots wide (the image width
// rounded up as asked). Nothing when the bytes are not a sound 1-bit BMP
// at most 576 dots wide.
struct LogoBandas {
    std::vector<std::string> bandas;
    std::int32_t largura = 0;
    std::int32_t altura = 0;
    std::int32_t larguraImagem = 0;
};
std::optional<LogoBandas> le_logo_bandas(std::string_view bmp, std::uint32_t multiploLargura);
