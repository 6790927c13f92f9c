# The rule of Halyard's layers, apart from the build so that a script can test it.
#
# HALYARD_LAYERS lists the top folders of halyard/ from the lowest layer up; folders that share
# an entry (a space-separated list) share a layer. A module may link the modules of its own top
# folder and those of lower layers. A link to a higher layer, or sideways to another folder of
# its own layer, is refused; so is a folder the list does not name.

# The layer of a folder given relative to halyard/ ("agent/backend"): its top folder's place in
# HALYARD_LAYERS, or -1.
function(halyard_layer_of folder out)
  string(REGEX REPLACE "/.*" "" top "${folder}")
  set(index 0)
  foreach(entry IN LISTS HALYARD_LAYERS)
    string(REPLACE " " ";" members "${entry}")
    if(top IN_LIST members)
      set(${out} ${index} PARENT_SCOPE)
      return()
    endif()
    math(EXPR index "${index} + 1")
  endforeach()
  set(${out} -1 PARENT_SCOPE)
endfunction()

# Empty when `from` (in folder `from_folder`) may link `to` (in `to_folder`); otherwise the
# sentence the configure step stops with.
function(halyard_link_verdict from from_folder to to_folder out)
  string(REGEX REPLACE "/.*" "" from_top "${from_folder}")
  string(REGEX REPLACE "/.*" "" to_top "${to_folder}")
  set(${out} "" PARENT_SCOPE)
  if(from_top STREQUAL to_top OR "${from}>${to}" IN_LIST HALYARD_LAYER_EXCEPTIONS)
    return()
  endif()
  halyard_layer_of("${from_folder}" from_layer)
  halyard_layer_of("${to_folder}" to_layer)
  if(from_layer EQUAL -1 OR to_layer EQUAL -1)
    set(unnamed "${from_top}")
    if(from_layer GREATER -1)
      set(unnamed "${to_top}")
    endif()
    set(${out} "${from} links ${to}, but the folder halyard/${unnamed} is not in HALYARD_LAYERS" PARENT_SCOPE)
  elseif(to_layer GREATER from_layer)
    string(CONCAT verdict "${from} (halyard/${from_folder}) links ${to} (halyard/${to_folder}), a higher layer: "
                          "move what it needs down, or the caller up")
    set(${out} "${verdict}" PARENT_SCOPE)
  elseif(to_layer EQUAL from_layer)
    string(CONCAT verdict "${from} (halyard/${from_folder}) links ${to} (halyard/${to_folder}), beside it in the same "
                          "layer: move what both need to a lower layer")
    set(${out} "${verdict}" PARENT_SCOPE)
  endif()
endfunction()
