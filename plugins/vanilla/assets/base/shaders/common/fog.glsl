// The fog between the eye and what it sees, shared by the world's shaders and the sky. Two fogs blend the world into
// the sky: the distance fog hides the edge of the far terrain, and the weather fog, which thickens with the weather's
// fog amount, brings the fog wall close. The renderer works out where each begins and its inverse range every frame
// (render/renderer_fog.cpp); an inverse range of 0 is a fog that is off, and nothing here then changes a colour.
//
// Both blend towards one colour: the fog colour of the time of day with the sun's glow along the view ray. The sky
// draws the same glow, so a far terrain faded out entirely is the very colour of the sky above its edge. All of it
// is linear colour, as the sky and the scene are written.
//
// No branch here hangs on the fog's uniform values (a software rasteriser rebuilds a program whose branches depend
// on uniform values alone whenever they change, and the weather fog changes every frame while it settles): an
// absent fog is a ramp of 0.

// How far a fog has come at a distance along the view ray: 0 up to its start, rising smoothly to 1 at its end.
float fog_ramp(float distance, float start, float inv_range) {
    float t = clamp((distance - start) * inv_range, 0.0, 1.0);
    return t * t * (3.0 - 2.0 * t);
}

// The part of a view ray from the eye at height eye_y over rel (the seen point relative to the eye) that lies below
// the height top: the weather fog fills the air up to the top of the cloud deck, so a look from inside it crosses
// fog all the way, a look up out of it crosses it only until the deck's top, and an eye above the deck sees the
// ground through the fog below it alone. Looking straight up from inside, the fog so crossed is the in-cloud factor
// of the renderer's fog record.
float fog_part_below(float eye_y, vec3 rel, float top) {
    float low = min(eye_y, eye_y + rel.y);
    return clamp((top - low) / max(abs(rel.y), 1e-3), 0.0, 1.0);
}

// The fog over a point at rel from the eye: the distance fog (start, inverse range) and the weather fog (start,
// inverse range, the deck's top), whichever hides more.
float fog_amount(vec3 rel, float eye_y, vec2 distance_fog, vec3 weather_fog) {
    float d = length(rel);
    float far = fog_ramp(d, distance_fog.x, distance_fog.y);
    float weather = fog_ramp(d * fog_part_below(eye_y, rel, weather_fog.z), weather_fog.x, weather_fog.y);
    return max(far, weather);
}

// The weather's fog amount that a weather fog's start and inverse range were made from, for passes given only those
// two: the renderer puts the start at (0.7 - 0.55 amount) of the fog's end (render/renderer_fog.cpp). A weather fog
// of a mere trace of an amount still has its wall, at the distance fog's reach; what is seen against the open sky
// (the clouds) fades by the amount as well.
float fog_weather_amount(vec2 weather_fog) {
    float start_share = weather_fog.x * weather_fog.y / (weather_fog.x * weather_fog.y + 1.0);
    return clamp((0.7 - start_share) / 0.55, 0.0, 1.0);
}

// The sun's broad glow along a view ray (unit vectors), as the sky draws it round the sun: what the fog scatters
// towards the eye on a look towards the sun. The sun's disc is the sky's alone.
vec3 fog_sun_glow(vec3 ray, vec3 sun) {
    float f = max(dot(ray, sun), 0.0);
    float f2 = f * f;
    float f8 = f2 * f2 * f2 * f2;
    float f24 = f8 * f8 * f8; // pow(f, 24) by products: a software rasteriser pays dearly for pow
    return vec3(1.0, 0.92, 0.75) * (f24 * 0.35) * smoothstep(-0.05, 0.05, sun.y);
}
