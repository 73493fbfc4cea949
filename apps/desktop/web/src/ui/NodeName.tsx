// A node or group name with region flags drawn as images and the automatic mark as an icon.
import { flagImage } from './flags';
import { Icon } from './Icon';
import { splitAutomaticMark, splitRegionFlags } from './nodeName';

export function NodeName({ name }: { name: string }) {
  const { automatic, rest } = splitAutomaticMark(name);
  return (
    <span class="kv-node-name">
      {automatic && <Icon name="automatic" size={13} class="kv-node-name__auto" />}
      {splitRegionFlags(rest).map((piece, index) => {
        if (piece.kind === 'text') return <span key={index}>{piece.text}</span>;
        const image = flagImage(piece.code);
        return image ? (
          <img key={index} class="kv-flag" src={image} alt={piece.code} draggable={false} />
        ) : (
          <span key={index} class="kv-flag-code">
            {piece.code}
          </span>
        );
      })}
    </span>
  );
}
