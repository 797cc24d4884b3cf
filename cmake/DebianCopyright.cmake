# The Debian packages' copyright file (/usr/share/doc/PACKAGE/copyright):
# what the programs carry inside (the fonts, nlohmann/json and asio, with
# their licence texts) and the Debian source packages, with versions, of the
# libraries they load at run time (Qt under the LGPL among them), whose own
# copyright files come with those packages.
if(WIN32)
  return()
endif()

set(_copyright "Warvel ${PROJECT_VERSION}

Componentes de terceiros dentro dos programas (textos das licenças abaixo):
  Fontes Cinzel e Cinzel Decorative     SIL Open Font License 1.1
  nlohmann/json (cabeçalhos)            MIT (Expat)
  asio (cabeçalhos)                     Boost Software License 1.0

Bibliotecas carregadas em tempo de execução, dos pacotes do próprio Debian;
o arquivo de copyright de cada uma está em /usr/share/doc/PACOTE/copyright e
o código-fonte é o do pacote-fonte do Debian (apt-get source PACOTE=VERSÃO).
Qt 6 é LGPL-3 (/usr/share/common-licenses/LGPL-3 e GPL-3).
")
set(_runtime qt6-base-dev libssl-dev libcurl4-openssl-dev libicu-dev libsqlite3-dev)
foreach(_binary IN LISTS _runtime ITEMS nlohmann-json3-dev libasio-dev)
  execute_process(COMMAND dpkg-query -W "-f=\${source:Package} \${source:Version}" ${_binary}
    OUTPUT_VARIABLE _source RESULT_VARIABLE _status ERROR_QUIET)
  if(_status EQUAL 0)
    string(APPEND _copyright "  ${_source}\n")
  endif()
endforeach()
foreach(_text ${CMAKE_SOURCE_DIR}/assets/fonts/cinzel-OFL.txt ${CMAKE_SOURCE_DIR}/assets/fonts/cinzeldecorative-OFL.txt
              /usr/share/doc/nlohmann-json3-dev/copyright /usr/share/doc/libasio-dev/copyright)
  if(NOT EXISTS ${_text})
    message(FATAL_ERROR "No licence text at ${_text} for the Debian copyright file")
  endif()
  file(READ ${_text} _body)
  get_filename_component(_name ${_text} NAME)
  if(_name STREQUAL "copyright")
    get_filename_component(_name ${_text} DIRECTORY)
    get_filename_component(_name ${_name} NAME)
  endif()
  string(APPEND _copyright "\n==== ${_name} ====\n\n${_body}")
endforeach()
file(WRITE ${CMAKE_BINARY_DIR}/packaging/copyright "${_copyright}")
install(FILES ${CMAKE_BINARY_DIR}/packaging/copyright DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/warvel COMPONENT client)
install(FILES ${CMAKE_BINARY_DIR}/packaging/copyright DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/warvel-server COMPONENT server)
