#!/usr/bin/python3
"""Writes the block, shape and item models of the vanilla content and points its definitions at them.

    /usr/bin/python3 tools/gen_models.py [repository root]

Models go to plugins/vanilla/assets/base/models/{blocks,shapes,items}/*.json. The script then sets the
"texture", phase "texture", "model" and "formed_model"/"lit_model" keys of the block, item, shape
and multiblock definitions (every other key of those files is left as it is), so the content names exactly
the textures tools/gen_textures.py draws. Coordinates are sixteenths of a block, as in the model format.
"""
import json
import os
import sys

DIRS = ("down", "up", "north", "south", "west", "east")


def box(frm, to, texture, uv=None, cull=True, name=None, rotation=None, tex_by_dir=None, uv_by_dir=None):
    faces = {}
    for d in DIRS:
        face = {"texture": (tex_by_dir or {}).get(d, texture)}
        face_uv = (uv_by_dir or {}).get(d, uv)
        if face_uv:
            face["uv"] = face_uv
        if cull:
            face["cullface"] = d
        faces[d] = face
    element = {"from": frm, "to": to, "faces": faces}
    if name:
        element["name"] = name
    if rotation:
        element["rotation"] = rotation
    return element


def cube(texture, **kw):
    return {"elements": [box([0, 0, 0], [16, 16, 16], texture, **kw)]}


def torch_elements():
    stick = box([7, 0, 7], [9, 10, 9], "#torch", uv=[7, 6, 9, 16], cull=False,
                uv_by_dir={"up": [7, 6, 9, 8], "down": [7, 14, 9, 16]})
    flame = box([7, 10, 7], [9, 13, 9], "#torch", uv=[7, 3, 9, 6], cull=False, name="flame",
                uv_by_dir={"up": [7, 3, 9, 4], "down": [7, 5, 9, 6]})
    return [stick, flame]


GUI_FLAT = {"gui": {"rotation": [0, 0, 0], "translation": [0, 0, 0], "scale": 1.0}}

MODELS = {
    # Generic item models: "all" is bound to the item's (or its block's) texture by the baker.
    "items/material": cube("#all"),
    "items/cube": cube("#all"),
    "items/flat": {
        "elements": [box([0, 0, 7.5], [16, 16, 8.5], "#all", cull=False,
                         uv_by_dir={"up": [0, 0, 16, 1], "down": [0, 15, 16, 16],
                                    "west": [0, 0, 1, 16], "east": [15, 0, 16, 16]})],
        "display": GUI_FLAT,
    },
    # Shapes: the renderer gives their faces the block's own texture.
    "shapes/slab": {"elements": [box([0, 0, 0], [16, 8, 16], "#all")]},
    "shapes/stairs": {"elements": [box([0, 0, 0], [16, 8, 16], "#all"), box([0, 8, 8], [16, 16, 16], "#all")]},
    "shapes/post": {"elements": [box([4, 0, 4], [12, 16, 12], "#all")]},
    "shapes/panel": {"elements": [box([0, 0, 12], [16, 16, 16], "#all")]},
    # Modeled blocks.
    "blocks/torch": {"textures": {"torch": "base:blocks/torch"}, "ambientocclusion": False,
                     "elements": torch_elements()},
    "blocks/chest": {
        "textures": {"front": "base:blocks/chest_front", "side": "base:blocks/chest_side",
                     "top": "base:blocks/chest_top"},
        "elements": [box([1, 0, 1], [15, 14, 15], "#side", cull=False,
                         tex_by_dir={"up": "#top", "down": "#top", "south": "#front"},
                         uv_by_dir={d: [1, 2, 15, 16] for d in ("north", "south", "west", "east")})],
    },
    # The furnace multiblock drawn at its master block: the front (mouth) faces +z.
    "blocks/furnace_formed": cube("#side", tex_by_dir={"up": "#top", "down": "#top", "south": "#front"}) | {
        "textures": {"front": "base:blocks/furnace_front", "side": "base:blocks/furnace_side",
                     "top": "base:blocks/furnace_top"}},
    "blocks/furnace_lit": {
        "parent": "base:models/blocks/furnace_formed",
        "textures": {"front": "base:blocks/furnace_front_lit"},
    },
}

# Block id (file under blocks/) -> root texture, phase textures, extra keys.
BLOCKS = {
    "stone": ("stone", {"solid": "stone", "liquid": "lava"}),
    "granite": ("granite", {"liquid": "lava"}),
    "basalt": ("basalt", {"liquid": "lava"}),
    "slate": ("slate", {"liquid": "lava"}),
    "ores/coal_ore": ("coal_ore", {"liquid": "lava"}),
    "ores/copper_ore": ("copper_ore", {"liquid": "lava"}),
    "ores/iron_ore": ("iron_ore", {"liquid": "lava"}),
    "ores/gold_ore": ("gold_ore", {"liquid": "lava"}),
    "dirt": ("dirt", {}),
    "grass": ("grass", {}),
    "clay": ("clay", {}),
    "sand": ("sand", {"liquid": "lava"}),
    "gravel": ("gravel", {}),
    "snow": ("snow", {"liquid": "water", "gas": "steam"}),
    "ice": ("ice", {"liquid": "water", "gas": "steam"}),
    "water": ("water", {"solid": "ice", "liquid": "water", "gas": "steam"}),
    "steam": ("steam", {"solid": "ice", "liquid": "water", "gas": "steam"}),
    "lava": ("lava", {"liquid": "lava", "gas": "steam"}),
    "glass": ("glass", {"liquid": "lava"}),
    "furnace": ("furnace_side", {}),
    "wood/oak_log": ("oak_log", {}),
    "wood/birch_log": ("birch_log", {}),
    "wood/spruce_log": ("spruce_log", {}),
    "wood/planks": ("planks", {}),
    "wood/oak_leaves": ("oak_leaves", {}),
    "wood/birch_leaves": ("birch_leaves", {}),
    "wood/spruce_leaves": ("spruce_leaves", {}),
    "torch": ("torch", {}),
    "chest": ("chest_front", {}),
}
MODELED = {"torch": "base:models/blocks/torch", "chest": "base:models/blocks/chest"}
ITEMS = ["coal", "charcoal", "raw_copper", "raw_iron", "raw_gold", "stick",
         "tools/stone_axe", "tools/stone_pickaxe", "tools/stone_shovel"]


def load(path):
    with open(path) as f:
        return json.load(f)


def save(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(json.dumps(data, indent=4) + "\n")


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    base = os.path.join(root, "plugins", "vanilla", "assets", "base")
    for name, model in MODELS.items():
        save(os.path.join(base, "models", name + ".json"), model)

    for name, (texture, phases) in BLOCKS.items():
        path = os.path.join(base, "blocks", name + ".json")
        block = load(path)
        block["texture"] = "base:blocks/" + texture
        for phase, phase_texture in phases.items():
            state = block.get("states", {}).get(phase)
            if isinstance(state, dict):
                state["texture"] = "base:blocks/" + phase_texture
        if name in MODELED:
            block["model"] = MODELED[name]
        save(path, block)

    for name in ITEMS:
        path = os.path.join(base, "items", name + ".json")
        item = load(path)
        # The icon is drawn in colour; a tint would darken it a second time.
        item.pop("tint_index", None)
        item["texture"] = "base:items/" + name.split("/")[-1]
        item["model"] = "base:models/items/flat"
        save(path, item)

    for name in ("slab", "stairs", "post", "panel"):
        path = os.path.join(base, "shapes", name + ".json")
        shape = load(path)
        shape["model"] = "base:models/shapes/" + name
        save(path, shape)

    path = os.path.join(base, "multiblocks", "furnace.json")
    furnace = load(path)
    furnace["formed_model"] = "base:models/blocks/furnace_formed"
    furnace["lit_model"] = "base:models/blocks/furnace_lit"
    save(path, furnace)
    print(f"wrote {len(MODELS)} models")


if __name__ == "__main__":
    main()
