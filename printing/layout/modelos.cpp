// The built-in layout templates, used when "$BASEDIR/layoutDE.txt",
// "layoutCFe.txt" or "layoutNFSe.txt" cannot be read. UTF-8 text.
#include "printing/layout/modelos.h"

// Opens with reset and format elements and a header whose only text is ".", so the logo prints
// with no header lines. The emitter lines follow, with optional address lines under if. Dates are
// assembled from slices of one field taken at offsets 8, 5 and 0, and labels are set against
// values with align left=26. The item loop puts code and description at fixed columns, and a
// sameline holds quantity and total. A QR code follows, then the identifier printed as eleven
// 4-character groups. The template ends with the optional msgPromocional variable, the cutter and
// the drawer.
const std::string_view MODELO_DE = R"modelo(</reset></fontsmall></center></codeUTF8></linespacing0><header>.</header></linespacingdefault></fontsmall></center>
RUC <pValue>//gDatGralOpe/gEmis/dRucEm</pValue>-<pValue>//gDatGralOpe/gEmis/dDVEmi</pValue>
<pValue index=0 size=62>//gDatGralOpe/gEmis/dNomEmi</pValue>
<pValue>//gDatGralOpe/gEmis/dDirEmi</pValue>, <pValue>//gDatGralOpe/gEmis/dNumCas</pValue>
<if var=//gDatGralOpe/gEmis/dCompDir1><pValue>//gDatGralOpe/gEmis/dCompDir1</pValue>
</if><if var=//gDatGralOpe/gEmis/dCompDir2><pValue>//gDatGralOpe/gEmis/dCompDir2</pValue>
</if><pValue>//gDatGralOpe/gEmis/dDesDepEmi</pValue>
Ciudad <pValue>//gDatGralOpe/gEmis/dDesCiuEmi</pValue>
Sucursal <pValue>//gDatGralOpe/gEmis/dDenSuc</pValue>
Teléfono <pValue>//gDatGralOpe/gEmis/dTelEmi</pValue>
<pValue>//gDatGralOpe/gEmis/dEmailE</pValue>
<pValue>//gDatGralOpe/gEmis/gActEco/dDesActEco</pValue>

</left>Timbrado <align left=26><pValue>//gTimb/dNumTim</pValue></align>
Inicio de Vigencia <align left=26><pValue index=8 size=2>//gTimb/dFeIniT</pValue>/<pValue index=5 size=2>//gTimb/dFeIniT</pValue>/<pValue index=0 size=4>//gTimb/dFeIniT</pValue></align>

Factura Electrónica <align left=26><pValue>//gTimb/dEst</pValue>-<pValue>//gTimb/dPunExp</pValue>-<pValue>//gTimb/dNumDoc</pValue> <pValue>//gTimb/dSerieNum</pValue></align>
Fecha y hora de emisión <align left=26><pValue index=8 size=2>//gDatGralOpe/dFeEmiDE</pValue>/<pValue index=5 size=2>//gDatGralOpe/dFeEmiDE</pValue>/<pValue index=0 size=4>//gDatGralOpe/dFeEmiDE</pValue> <pValue index=11 size=8>//gDatGralOpe/dFeEmiDE</pValue></align>

</center>---------------------------------------------------------------
</fontsmall></left>Cod.Art    Descripción             Cantidad            Total
</center>---------------------------------------------------------------</left>
<for all="//gDtipDE/gCamItem"><align left=0><pValue>//dCodInt</pValue></align> <align left=11><pValue>//dDesProSer</pValue></align> <sameline><align right=42><pValue>//dCantProSer</pValue></align> <align right=63><pValue decimals=2>//gValorItem/dTotBruOpeItem</pValue></align></sameline>
</for></center>---------------------------------------------------------------</left></fontsmall>
Total <align right=63><pValue decimals=2>//gTotSub/dTotOpe</pValue></align>
Guaranies <align right=63><pValue decimals=2>//gTotSub/dTotGralOpe</pValue></align>
Total pago <align right=63><pValue decimals=2>//gTotSub/dTotGralOpe</pValue></align>

Total Descuento en Gs <align right=63><pValue decimals=2>//gTotSub/dDescTotal</pValue></align>

Detalle totales (Base indisponible)
Gravadas  5% <align right=63><pValue decimals=2>//gTotSub/dBaseGrav5</pValue></align>
Gravadas 10% <align right=63><pValue decimals=2>//gTotSub/dBaseGrav10</pValue></align>

Detalle del impuesto
IVA  5% <align right=63><pValue decimals=2>//gTotSub/dIVA5</pValue></align>
IVA 10% <align right=63><pValue decimals=2>//gTotSub/dIVA10</pValue></align>
Liquidación total del IVA <align right=63><pValue decimals=2>//gTotSub/dTotIVA</pValue></align>
</center>---------------------------------------------------------------</left></fontsmall>
Nombre del cliente <align left=26><pValue>//gDatRec/dNomRec</pValue></align>
<if var=//gDatRec/dNumIDRec>Documento de Identidad <align left=26><pValue>//gDatRec/dNumIDRec</pValue></align>
</if>RUC <align left=26><pValue>//gDatRec/dRucRec</pValue>-<pValue>//gDatRec/dDVRec</pValue></align>
Condición de Venta <align left=26><pValue>//gDtipDE/gCamCond/dDCondOpe</pValue></align>
</center>---------------------------------------------------------------</left></fontsmall>
</center><qrcode size="4"><pValue>//gCamFuFD/dCarQR</pValue></qrcode>
</fontnormal></center>Consulte la valiudez de esa Factura Electrónica con
</fontnormal></center>el número de CDC impreso abajo en:
</fontnormal></fontsmall></center>https://ekuatia.set.gov.py/consultas/
<pValue index=0 size=4>//DE/@Id</pValue> <pValue index=4 size=4>//DE/@Id</pValue> <pValue index=8 size=4>//DE/@Id</pValue> <pValue index=12 size=4>//DE/@Id</pValue> <pValue index=16 size=4>//DE/@Id</pValue> <pValue index=20 size=4>//DE/@Id</pValue> <pValue index=24 size=4>//DE/@Id</pValue> <pValue index=28 size=4>//DE/@Id</pValue> <pValue index=32 size=4>//DE/@Id</pValue> <pValue index=36 size=4>//DE/@Id</pValue> <pValue index=40 size=4>//DE/@Id</pValue>
</fontnormal></fontsmall>ESTE DOCUMENTO ES UNA REPRESENTACION
</fontnormal></fontsmall>GRAFICA DE UN DOCUMENTO ELECTRÓNICO (XML)
</fontsmall></left><replace from="|"><pValue>//gCamFuFD/dInfAdic</pValue></replace><if var="msgPromocional" exist="1">
<pValue>msgPromocional</pValue></if>

</cutter cut="full"></drawer pin="0" t1="10" t2="5">)modelo";

// Starts with a reverse feed, then a header holding emitter lines, a state from uf and a dotted
// company number built from slices. Each item row first sets the float variable quanti inside np,
// then prints it with the %04.2f format. After the loop, totAcr and totDec are set to 0 and added
// to from the fields present, and decide whether the subtotal, discount and surcharge lines
// appear. Payment codes are mapped to names by a chain of if equal tests. The access key is split
// into 4-character groups and into two 22-character code128 slices, and one qrcode joins several
// fields with "|".
const std::string_view MODELO_CFE = R"modelo(</reset></reversefeed lines="6"></center></fontsmall></codeUTF8></linespacing0><header><pValue>//emit/xFant</pValue>
<pValue>//emit/xNome</pValue>
<pValue>//emit/enderEmit/xLgr</pValue>, <pValue>//emit/enderEmit/nro</pValue> <pValue>//emit/enderEmit/xCpl</pValue> <pValue>//emit/enderEmit/xBairro</pValue>-<pValue>//emit/enderEmit/xMun</pValue>-<uf><pValue>//ide/cUF</pValue></uf>
CNPJ <pValue index=0 size=2>//emit/CNPJ</pValue>.<pValue index=2 size=3>//emit/CNPJ</pValue>.<pValue index=5 size=3>//emit/CNPJ</pValue>/<pValue index=8 size=4>//emit/CNPJ</pValue>-<pValue index=12 size=2>//emit/CNPJ</pValue>
IE <pValue>//emit/IE</pValue><if var=//emit/IM>
IM <pValue>//emit/IM</pValue></if></header></linespacingdefault>
</center>---------------------------------------------------------------
</fontsmall></fontbold></center>Extrato No. <pValue>//ide/nCFe</pValue>
CUPOM FISCAL ELETRONICO - SAT
</fontnormal></fontsmall></left>---------------------------------------------------------------
CPF/CNPJ consumidor: <if var=//dest/CNPJ><pValue index=0 size=2>//dest/CNPJ</pValue>.<pValue index=2 size=3>//dest/CNPJ</pValue>.<pValue index=5 size=3>//dest/CNPJ</pValue>/<pValue index=8 size=4>//dest/CNPJ</pValue>-<pValue index=12 size=2>//dest/CNPJ</pValue></if><if var=//dest/CPF><pValue index=0 size=3>//dest/CPF</pValue>.<pValue index=3 size=3>//dest/CPF</pValue>.<pValue index=6 size=3>//dest/CPF</pValue>-<pValue index=9 size=2>//dest/CPF</pValue></if>
<if var=//dest/xNome>Razao Social/Nome: <pValue>//dest/xNome</pValue>
</if>---------------------------------------------------------------
# | COD | DESC | QTD | UN | VL UN R$ | (VL TR R$)* | VL ITEM R$
---------------------------------------------------------------
<for all="//det"><np><var name="quanti" type="float" op="set"><pValue>//prod/qCom</pValue></var></np><pValue>/@nItem</pValue><align right=8><pValue>//prod/cProd</pValue></align> <align right=15><pValue>//prod/xProd</pValue></align> <sameline><align right=21><var name="quanti" op="print">%04.2f</var></align> <align right=26><pValue>//prod/uCom</pValue></align> <align right=37><pValue>//prod/vUnCom</pValue></align><if var=//prod/vItem12741> <align right=51>(<pValue>//prod/vItem12741</pValue>)</align></if> <align right=63><pValue>//prod/vProd</pValue></align></sameline>
<if var=//prod/vDesc>desconto sobre item <align right=63>- <pValue>//prod/vDesc</pValue></align>
</if><if var=//prod/vOutro>acrescimo sobre item <align right=63><pValue>//prod/vOutro</pValue></align>
</if><if var=//prod/vRatDesc>rateio de desconto sobre subtotal <align right=63>- <pValue>//prod/vRatDesc</pValue></align>
</if><if var=//prod/vRatAcr>rateio de acrescimo sobre subtotal <align right=63><pValue>//prod/vRatAcr</pValue></align>
</if><if var=//imposto/ISSQN/vDeducISSQN>deducao para ISSQN <align right=63>- <pValue>//imposto/ISSQN/vDeducISSQN</pValue></align>
</if><if var=//imposto/ISSQN/vBC>base de calculo ISSQN <align right=63><pValue>//imposto/ISSQN/vBC</pValue></align>
</if></for><np><var name="totAcr" type="float" op="set">0</var><var name="totDec" type="float" op="set">0</var><if var=//DescAcrEntr/vAcresSubtot><var name="totAcr" op="add"><pValue>//DescAcrEntr/vAcresSubtot</pValue></var></if><if var=//ICMSTot/vOutro><var name="totAcr" op="add"><pValue>//ICMSTot/vOutro</pValue></var></if><if var=//DescAcrEntr/vDescSubtot><var name="totDec" op="add"><pValue>//DescAcrEntr/vDescSubtot</pValue></var></if><if var=//ICMSTot/vDesc><var name="totDec" op="add"><pValue>//ICMSTot/vDesc</pValue></var></if></np><if var="totAcr" greater="0" var="totDec" greater="0">Subtotal <align right=63><pValue>//ICMSTot/vProd</pValue></align>
</if><if var="totDec" greater="0">Descontos <align right=63>- <var name="totDec" op="print">%1.2f</var></align>
</if><if var="totAcr" greater="0">Acrescimos <align right=63><var name="totAcr" op="print">%1.2f</var></align>
</if></fontbold>Total R$ <align right=63><pValue>//total/vCFe</pValue></align></fontnormal>
<for all="//pgto/MP"><if var=//cMP equal="01">Dinheiro</if><if var=//cMP equal="02">Cheque</if><if var=//cMP equal="03">Cartao de Credito</if><if var=//cMP equal="04">Cartao de Debito</if><if var=//cMP equal="05">Credito Loja</if><if var=//cMP equal="10">Vale Alimentacao</if><if var=//cMP equal="11">Vale Refeicao</if><if var=//cMP equal="12">Vale Presente</if><if var=//cMP equal="13">Vale Combustivel</if><if var=//cMP equal="99">Outros</if> <align right=63><pValue>//vMP</pValue></align>
</for><if var=//pgto/vTroco nequal="0.00">Troco <align right=63><pValue>//pgto/vTroco</pValue></align>
</if><for all="//infAdic/obsFisco"><pValue>/@xCampo</pValue>-<pValue>//xTexto</pValue>
</for><if var=//entrega/xLgr>---------------------------------------------------------------
DADOS PARA ENTREGA
Endereco: <pValue>//entrega/xLgr</pValue>, <pValue>//entrega/nro</pValue> <pValue>//entrega/xCpl</pValue> <pValue>//entrega/xBairro</pValue>-<pValue>//entrega/xMun</pValue>-<pValue>//entrega/UF</pValue>
</if>---------------------------------------------------------------
OBSERVACOES DO CONTRIBUINTE
<if var=//infAdic/infCpl><pValue>//infAdic/infCpl</pValue>
</if>*Valor aproximado dos tributos do item
<if var=//total/vCFeLei12741>Valor aproximado dos tributos deste cupom R$ <align right=64><pValue>//total/vCFeLei12741</pValue></align>
(conforme Lei Fed.12.741/2012)
</if></center></fontsmall></fontbold>SAT No. <pValue>//ide/nserieSAT</pValue>
<pValue index=6 size=2>//ide/dEmi</pValue>/<pValue index=4 size=2>//ide/dEmi</pValue>/<pValue index=0 size=4>//ide/dEmi</pValue> - <pValue index=0 size=2>//ide/hEmi</pValue>:<pValue index=2 size=2>//ide/hEmi</pValue>:<pValue index=4 size=2>//ide/hEmi</pValue>
<pValue index=3 size=4>//infCFe/@Id</pValue> <pValue index=7 size=4>//infCFe/@Id</pValue> <pValue index=11 size=4>//infCFe/@Id</pValue> <pValue index=15 size=4>//infCFe/@Id</pValue> <pValue index=19 size=4>//infCFe/@Id</pValue> <pValue index=23 size=4>//infCFe/@Id</pValue> <pValue index=27 size=4>//infCFe/@Id</pValue> <pValue index=31 size=4>//infCFe/@Id</pValue> <pValue index=35 size=4>//infCFe/@Id</pValue> <pValue index=39 size=4>//infCFe/@Id</pValue> <pValue index=43 size=4>//infCFe/@Id</pValue>
</fontnormal><code128 height="45" width="2" set="B"><pValue index=3 size=22>//infCFe/@Id</pValue></code128>
<code128 height="45" width="2" set="B"><pValue index=25 size=22>//infCFe/@Id</pValue></code128>
<qrcode size="3"><pValue index=3 size=44>//infCFe/@Id</pValue>|<pValue>//ide/dEmi</pValue><pValue>//ide/hEmi</pValue>|<pValue>//total/vCFe</pValue>|<pValue>//dest/CPF</pValue><pValue>//dest/CNPJ</pValue>|<pValue>//ide/assinaturaQRCODE</pValue></qrcode>
</left><if var="msgPromocional" exist="1"><pValue>msgPromocional</pValue>
</if>

</cutter cut="full"></drawer pin="0" t1="10" t2="5">)modelo";

// Has no header element, so no logo is printed. It lists provider and taker data, shows the
// provider's CNPJ or CPF depending on which one is present, and prints the service description
// inside sameline. The money values use decimals=2, aligned to column 64 except the final total,
// which is aligned to column 32. It ends with fixed notice text, the cutter and the drawer.
const std::string_view MODELO_NFSE = R"modelo(</reset></center></fontsmall>----------------------------------------------------------------
</fontbold></codeUTF8>Prestador de Servico
</fontnormal></fontsmall>----------------------------------------------------------------
<pValue>//Prestador/xNome</pValue>
<pValue>//enderPrest/xLgr</pValue>, <pValue>//enderPrest/nro</pValue> <pValue>//enderPrest/xCpl</pValue>
CEP <pValue>//enderPrest/CEP</pValue> <pValue>//enderPrest/xBairro</pValue> <pValue>//enderPrest/UF</pValue>
</left><if var=//CNPJ_prest>CNPJ: <pValue index=0 size=2>//CNPJ_prest</pValue>.<pValue index=2 size=3>//CNPJ_prest</pValue>.<pValue index=5 size=3>//CNPJ_prest</pValue>/<pValue index=8 size=4>//CNPJ_prest</pValue>-<pValue index=12 size=2>//CNPJ_prest</pValue></if><if var=//CPF_prest>CPF: <pValue index=0 size=3>//CPF_prest</pValue>.<pValue index=3 size=3>//CPF_prest</pValue>.<pValue index=6 size=3>//CPF_prest</pValue>-<pValue index=9 size=2>//CPF_prest</pValue></if>    IM: <pValue>//IM</pValue>
</center>----------------------------------------------------------------
</fontbig></fontbold>Recibo Provisorio de
Servicos - RPS
</fontsmall></fontbold>Data <pValue index=8 size=2>//RPS/dEmis</pValue>/<pValue index=5 size=2>//RPS/dEmis</pValue>/<pValue index=0 size=4>//RPS/dEmis</pValue>
RPS No. <pValue>//RPSNumero</pValue> Serie <pValue>//RPSSerie</pValue>
</fontnormal>----------------------------------------------------------------
Tomador de Servico
----------------------------------------------------------------
</left><if var=//TomaCNPJ>CNPJ: <pValue>//TomaCNPJ</pValue></if><if var=//TomaCPF>CPF: <pValue>//TomaCPF</pValue></if>
<pValue>//TomaRazaoSocial</pValue>
</center><pValue>//TomaEndereco</pValue>, <pValue>//TomaNumero</pValue> <pValue>//TomaComplemento</pValue>
CEP <pValue>//TomaCEP</pValue> <pValue>//TomaBairro</pValue> <pValue>//TomaxMun</pValue> <pValue>//TomaUF</pValue>
<if var=//LocalPrestacao/SerEndLgr>----------------------------------------------------------------
Local da prestacao
----------------------------------------------------------------
<pValue>//LocalPrestacao/SerEndLgr</pValue>, <pValue>//LocalPrestacao/SerEndNumero</pValue> <pValue>//LocalPrestacao/SerEndComplemento</pValue> <pValue>//LocalPrestacao/SerEndBairro</pValue> <pValue>//LocalPrestacao/SerEndxMun</pValue> <pValue>//LocalPrestacao/SerEndSiglaUF</pValue>
</if>----------------------------------------------------------------
</fontbold></left>CODIGO SERVICO: <pValue>//Servico/IteListServico</pValue>
</fontnormal>----------------------------------------------------------------
Descricao do servico
<sameline><pValue>//Servico/Discriminacao</pValue></sameline>
----------------------------------------------------------------
Valor Total <align right=64><pValue decimals=2>//Valores/ValServicos</pValue></align>
<if var=//Valores/ValDeducoes>Deducoes <align right=64><pValue decimals=2>//Valores/ValDeducoes</pValue></align>
</if>Base de calculo <align right=64><pValue decimals=2>//Valores/ValBaseCalculo</pValue></align>
Aliquota(%) <align right=64><pValue decimals=2>//Valores/ValAliqISS</pValue></align>
Valor do ISS <align right=64><pValue decimals=2>//Valores/ValISS</pValue></align>
<if var=//Valores/ValISSRetido>Retencao fonte <align right=64><pValue decimals=2>//Valores/ValISSRetido</pValue></align>
</if></fontbold>TOTAL SERVICO R$ <align right=32><pValue decimals=2>//Valores/ValLiquido</pValue></align></fontnormal>
<if var=//RPS/NFSOutrasinformacoes><pValue>//RPS/NFSOutrasinformacoes</pValue>
</if></fontsmall>Este documento nao e valido como nota fiscal de servicos,
mas apenas como recibo provisorio de servico e devera
obrigatoriamente ser convertido em nota fiscal eletronica de
servico no prazo maximo de 5 dias, conforme decreto municipal.
Consulte a conversao deste documento em nota fiscal eletronica
de servico no site da prefeitura.

</cutter cut="full"></drawer pin="0" t1="10" t2="5">)modelo";
