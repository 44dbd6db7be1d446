// The print manager's engine: the layout engine interprets the template
// over the document and the virtual printer draws the receipt; and the
// drivers' view of a BMP through the one BMP reader. Every call has objects
// of its own.
#include "printing/codificacao.h"
#include "printing/layout/layout.h"
#include "printing/layout/modelos.h"
#include "printing/leitor_bmp.h"
#include "printing/motor_layout.h"
#include "printing/raster/bmp.h"

namespace {

LayoutVariable variavel(const VariavelLayout& v) {
    switch (v.tipo) {
        case TipoVariavel::BYTES:
            return LayoutVariable::bytes(v.nome, v.valor);
        case TipoVariavel::INTEIRO:
        case TipoVariavel::DECIMAL: {
            LayoutVariable numero = LayoutVariable::texto(v.nome, v.valor);
            numero.defineTipo(v.tipo == TipoVariavel::INTEIRO ? LayoutVariable::INTEIRO : LayoutVariable::DECIMAL);
            return numero;
        }
        case TipoVariavel::TEXTO:
            break;
    }
    // Texts reach the printer in Latin-1, as the template and document do.
    return LayoutVariable::texto(v.nome, encodingToANSI(v.valor).value_or(v.valor));
}

class MotorRecibo : public MotorLayout {
public:
    // The template and the document come converted to Latin-1 already.
    std::vector<unsigned char> interpreta(std::string_view layout, const std::optional<std::string>& documento,
                                          const std::vector<VariavelLayout>& variaveis,
                                          const std::string& caminhoLogotipo) override {
        ContextLayout contexto;
        contexto.defineCaminhoLogotipo(caminhoLogotipo);
        for (const VariavelLayout& v : variaveis) contexto.adicionaVariavel(variavel(v));
        contexto.carregaDocumento(documento.value_or(std::string()));
        contexto.defineTextoLatin1(true);
        contexto.interpreta(layout, contexto.documento().raiz());
        const std::string& saida = contexto.saida();
        return {saida.begin(), saida.end()};
    }

    void renderiza(TrabalhoImpressao& trabalho) override {
        ContextLayout contexto;
        contexto.defineTextoLatin1(true);
        contexto.insere(reinterpret_cast<const char*>(trabalho.saida.data()), trabalho.saida.size());
        // The picture and the list move into the job, not copied.
        trabalho.imagemBmp = contexto.geraBitmapEComandosEmTexto();
        trabalho.comandos = contexto.tomaComandos();
    }

    std::string layoutEmbutido(TipoLayout tipo) override {
        switch (tipo) {
            case TipoLayout::DE: return std::string(MODELO_DE);
            case TipoLayout::NFSE: return std::string(MODELO_NFSE);
            case TipoLayout::CFE: return std::string(MODELO_CFE);
        }
        return {};
    }
};

}  // namespace

std::shared_ptr<MotorLayout> motor_layout_padrao() { return std::make_shared<MotorRecibo>(); }

std::optional<CabecalhoBmp> le_cabecalho_bmp(const unsigned char* dados, std::size_t tamanho) {
    if (dados == nullptr) return std::nullopt;
    const std::string_view bytes(reinterpret_cast<const char*>(dados), tamanho);
    std::optional<VistaBmp> vista = VistaBmp::le(bytes);
    // The drivers read rows bottom-up, as the renderer writes them.
    if (!vista || !vista->deBaixoParaCima()) return std::nullopt;
    CabecalhoBmp c;
    c.inicioPixels = static_cast<std::uint32_t>(vista->dados() - dados);
    c.largura = static_cast<std::int32_t>(vista->largura());
    c.altura = static_cast<std::int32_t>(vista->altura());
    c.bitsPorPixel = 1;
    c.passoLinha = vista->passo();
    return c;
}
