# The public headers live beside the code they belong to but are included as
# <postrider/NAME.h>, the way they are installed. A build gets a folder of one-line forwarding
# headers under those names, so the same include lines work in the tree and installed.
set(POSTRIDER_PUBLIC_HEADERS
  component/clsPostrider.h
  component/PostriderReply.h
  platform/winsock.h
  platform/postrider_global.h)

# Writes OUTDIR/postrider/NAME.h for each public header under ROOT.
function(postrider_forwarding_headers root outdir)
  foreach(_h ${POSTRIDER_PUBLIC_HEADERS})
    get_filename_component(_n ${_h} NAME)
    file(CONFIGURE OUTPUT ${outdir}/postrider/${_n}
      CONTENT "// Generated: forwards to the header installed as <postrider/${_n}>.\n#include \"${root}/${_h}\"\n"
      @ONLY)
  endforeach()
endfunction()
