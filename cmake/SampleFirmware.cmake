# A firmware file for the virtual 0x7140, made by the build so that `norvak firmware`
# (and NorvakLib_StartFirmwareUpdate) can be tried without a real image:
# <build>/firmware/norvak-7140-sample-2.10.bin, installed to <prefix>/share/NorvakLib/.
# Its bytes are a program image as the library sees one: the model marker the update
# looks for, filler, and the version marker with the version text 2.10 as the file's
# last bytes (the text ends with the file). The virtual 0x7140 identifies with
# firmware 1.04 and, once it has programmed this file, with 2.10.
set(NORVAK_SAMPLE_FIRMWARE ${PROJECT_BINARY_DIR}/firmware/norvak-7140-sample-2.10.bin)
set(_norvak_fw "NORVAK DL 7140 sample firmware image for the virtual instrument; it does nothing on a real one.\n")
string(APPEND _norvak_fw "_QV_DeviceKennung:KR7140\n")
foreach(_block RANGE 0 127)
  # 64 bytes a block: its number and a line of filler.
  string(APPEND _norvak_fw "block ${_block}: 0123456789ABCDEF0123456789ABCDEF0123456789ABC\n")
endforeach()
string(APPEND _norvak_fw "_QV_Version:2.10")
file(GENERATE OUTPUT ${NORVAK_SAMPLE_FIRMWARE} CONTENT "${_norvak_fw}")
unset(_norvak_fw)
